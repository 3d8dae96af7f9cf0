/*
 * zuenv.h - read access to the process environment.
 *
 * The environment is the C runtime's current process environment, searched
 * front to back: the first NAME=value string whose name matches wins, and
 * names are compared without regard to case.  A variable counts as set when
 * it is present, even with an empty value.  Lookups hold the readers/writer
 * semaphore zushrsemEnv for reading; the library never writes to the
 * environment.
 *
 * Four names are never taken from the environment but answered by the
 * system, so that they read like ordinary variables:
 *   "LIBPATH"        the dynamic loader's search directories, as the loader
 *                    reports them for the program (its run paths, the
 *                    directories of LD_LIBRARY_PATH as read at start-up, then
 *                    the loader's system directories), separated by ':' and
 *                    cut after the last whole directory that fits into
 *                    ZUENV_CCHLIBPATH characters;
 *   "BEGINLIBPATH", "ENDLIBPATH", "LIBPATHSTRICT"
 *                    the system has no such settings: always not set (NULL).
 * A value of an ordinary name points into the environment and stays valid
 * while the program leaves that variable alone; the "LIBPATH" answer lives
 * in a buffer of this unit that the next "LIBPATH" lookup overwrites.
 */
#ifndef ZUENV_H
#define ZUENV_H

#include "zuinternal.h"

/* Longest "LIBPATH" answer, without its NUL. */
#define ZUENV_CCHLIBPATH    1024u

/* Starts environment access (creates zushrsemEnv); returns 0 when ready,
 * also when already ready, else the semaphore's creation status; safe to
 * call from several threads at once. */
int32_t     zuEnvInit(void);

/* Returns the value (the text after the "=") of the variable pszEnvVar, or
 * NULL when it is not set or cannot be read; starts environment access on
 * first use. */
const char *zuEnvGet(const char *pszEnvVar);

/* TRUE exactly when zuEnvGet(pszEnvVar) gives a value (an empty one too). */
ZUBOOL      zuEnvIsSet(const char *pszEnvVar);

/* Reads pszEnvVar as a size - decimal digits, or 0x/0X and hexadecimal
 * digits, optionally followed by k/K (x 1024) or m/M (x 1048576), in 32-bit
 * arithmetic that wraps - and returns cDefault when the variable is not
 * set, its value does not start with a digit or the digits are followed by
 * anything but the end or a suffix letter; does not start environment
 * access: before zuEnvInit has succeeded it reports "!rc" and returns
 * cDefault. */
ZUSIZE      zuEnvGetSizeValue(const char *pszEnvVar, ZUSIZE cDefault);

/* zuEnvGetSizeValue that also tells, in *pfWide (may be NULL), whether the
 * value the text means is beyond 32 bits, so that the result is only that
 * value modulo 2^32; FALSE for every value that gives cDefault. */
ZUSIZE      zuEnvGetSizeValueEx(const char *pszEnvVar, ZUSIZE cDefault, ZUBOOL *pfWide);

/* Internal lookup of the name at pachVar, cchVar characters long (need not
 * be terminated); the caller holds zushrsemEnv for reading. */
const char *zuEnvIntGet(const char *pachVar, ZUSIZE cchVar);

#endif /* ZUENV_H */
