// riravider - runs a program on the debug heap.
//
//     riravider [options] [--] program [arguments...]
//
// The launcher itself runs on the C library's heap: it puts the preload
// library (found next to itself in the build tree, or in the library folder
// of an installation) in front of LD_PRELOAD and the settings of its options
// into the environment of the program only, runs the program, and when the
// program has ended names the logs that got a report and returns the
// program's exit status, or 128 + the signal that ended it.  The i386
// launcher first runs itself again in the 3 GB personality (as "setarch
// i686 --3gb" does), which the program inherits: the i386 debug heap needs
// user space to end at 0xC0000000.
#include <ctype.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <map>
#include <regex>
#include <type_traits>
#include <string>
#include <vector>
#include "settingstext.h"
#include "zuEnv/zuenvsize.h"
#include "zuLog/zulogcontent.h"

#ifndef RIRAVIDER_PRELOAD_NAME
#define RIRAVIDER_PRELOAD_NAME "libriravider-malloc.so.0"
#endif
#ifndef RIRAVIDER_LIB_FROM_BIN_INSTALLED        // the library folder from the launcher's, installed
#define RIRAVIDER_LIB_FROM_BIN_INSTALLED "../lib"
#endif
#ifndef RIRAVIDER_LIB_FROM_BIN_BUILD            // the same in the build tree
#define RIRAVIDER_LIB_FROM_BIN_BUILD "."
#endif

namespace
{

const char szMe[] = "riravider";

// Exit statuses of the launcher's own failures, as a shell gives them.
enum { rcUsage = 2, rcCannotExecute = 126, rcNotFound = 127 };

[[noreturn]] void Fail(int rc, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
void Fail(int rc, const char *pszFormat, ...)
{
    va_list va;
    va_start(va, pszFormat);
    fprintf(stderr, "%s: ", szMe);
    vfprintf(stderr, pszFormat, va);
    fputc('\n', stderr);
    va_end(va);
    exit(rc);
}

// ---- Help ----------------------------------------------------------------

void Help()
{
    using namespace settingstext;
    printf("Usage: %s [options] [--] program [arguments...]\n\n", szMe);
    fputs(Wrap("Runs program on the debug heap: every block the program allocates through "
               "the C library (malloc, calloc, realloc, free and their relatives) or the C++ "
               "operators new and delete gets pages of its own, pushed against an "
               "inaccessible electric fence (or, in light mode, a place between pattern "
               "fences), and every misuse is reported in the log with the "
               "history of the block involved.  The program's children run on the debug heap "
               "too.  The exit status is the program's, or 128 + the signal that ended it; "
               "when the program has ended, the logs that got a report are named on the "
               "standard error handle.", 0, 79).c_str(), stdout);
    fputs(Wrap("\nThe preload library " RIRAVIDER_PRELOAD_NAME " is put in front of LD_PRELOAD "
               "for the program; a relative log file name is made absolute, so that a program "
               "that changes its directory, and its children, log in the same place.  Without "
               "--log, every process logs to a file of its own, riravider-logs/Zubase-<process "
               "id>.log in the current directory; at the end the logs that got a report are "
               "named and the others counted.", 0, 79).c_str(),
          stdout);

    fputs(Wrap("\nModes (--mode).  guarded, the default: reads and writes beyond a block and after "
               "its free fault at the instruction, and the report names the block; writes into the "
               "alignment slack and before a block are found at free, by the periodic check and at "
               "exit.  It costs a system call or two per block: some 6 to 8 µs per malloc and free "
               "(about 100 times the C library) in bench/, 2 to 17 times a real program's time in "
               "bench/real/.  light: blocks of up to 64 KB are packed between pattern fences; writes "
               "beyond or before a block and after its free are found at free, at resize, by the "
               "periodic check and at exit, reads of a packed block not at all; it costs about what "
               "a build with AddressSanitizer does or less (0.7 to 1.2 µs a pair in bench/; 1.2 to "
               "3.1 times a real program's time in bench/real/, 8 to 26 times for programs that do "
               "little but allocate), without recompiling.  "
               "Double, interior, foreign and mismatched frees and leaks are found in both.  In "
               "light mode, --guard-sample N (one block in N, at random; --guard-seed repeats a "
               "run), --guard-sizes LO-HI and --guard-modules NAMES guard the blocks they pick, "
               "and so does the first block of each call site unless --no-guard-first; every report "
               "of a fence, a write after free or a fault says whether its block was guarded or "
               "packed.", 0, 79).c_str(),
          stdout);

    printf("\nOptions (each sets the variables named after it for the program):\n");
    for (const ZUSETTING *pFirst : FirstOfEachOption())
    {
        std::string strSets;
        for (const ZUSETTING *pSetting : SettingsOfOption(pFirst->pszOption))
            strSets += (strSets.empty() ? "" : " ") + std::string(pSetting->pszName)
                     + OptionValueText(*pSetting);
        printf("  %-22s %s\n", OptionText(*pFirst).c_str(), strSets.c_str());
    }
    printf("  %-22s %s\n", "-h, --help", "show this help and exit");
    printf("  %-22s %s\n", "--", "end of the options");

    printf("\nSettings (environment variables, read once when the program starts):\n");
    fputs(Wrap("A switch counts as set when its variable is present, whatever its value.  A size "
               "is decimal, or hexadecimal after 0x, optionally followed by K (times 1024) or M "
               "(times 1048576), and fits in 32 bits: a larger one is taken modulo 2^32, which "
               "the C-library front end names in a message when the program starts.  The options "
               "refuse such values.", 0, 79).c_str(), stdout);
    for (int iArea = enmAreaHeap; iArea <= enmAreaPlatform; iArea++)
    {
        printf("\n%s:\n", AreaTitle((ZUSETTINGAREA)iArea));
        for (const ZUSETTING &Setting : aZuSettings)
        {
            if (Setting.enmArea != iArea)
                continue;
            std::string strHead = std::string("  ") + Setting.pszName;
            std::string strOption = OptionText(Setting);
            std::string strDefault = DefaultText(Setting);
            printf("%s  (%s%s%s; default %s)\n", strHead.c_str(), strOption.c_str(),
                   strOption.empty() ? "" : "; ", KindWord(Setting),
                   strDefault.empty() ? "none" : strDefault.c_str());
            fputs(Wrap(Setting.pszHelp, 6, 79).c_str(), stdout);
        }
    }
}

// ---- Options -------------------------------------------------------------

// A size value that the library reads as written (zuenvsize.h): exactly the
// syntax, and within 32 bits.
bool ParseSize(const char *psz, uint64_t *pcb)
{
    ZUENVSIZE Size;
    zuEnvParseSize(psz, &Size);
    *pcb = Size.uValue;
    return Size.fExact && !Size.fWide;
}

// Refuses the value u of the option's variable when it fails the setting's
// check (which the library would otherwise correct with a message).
void CheckValue(const ZUSETTING &Setting, const char *pszOption, const char *pszArg, uint64_t u)
{
    uint32_t uUnit = Setting.uOptionUnit ? Setting.uOptionUnit : 1;
    switch (Setting.enmCheck)
    {
        case enmCheckNone:
            break;
        case enmCheckPowerOfTwo:
            if (!u || (u & (u - 1)) || u > Setting.uLimit)
                Fail(rcUsage, "%s: '%s' is not a power of two from 1 to %u", pszOption, pszArg,
                     Setting.uLimit / uUnit);
            break;
        case enmCheckAtMost:
            if (u > Setting.uLimit)
                Fail(rcUsage, "%s: '%s' is more than the largest, %u", pszOption, pszArg, Setting.uLimit / uUnit);
            break;
        case enmCheckSizeRange:             // texts: CheckText
        case enmCheckNameList:
            break;
    }
}

// Refuses a text the library would ignore (with a message): the same
// parsers decide (zuenvsize.h).
void CheckText(const ZUSETTING &Setting, const char *pszOption, const char *pszArg)
{
    ZUSIZE cbLo, cbHi;
    if (Setting.enmCheck == enmCheckSizeRange && !zuEnvParseSizeRange(pszArg, &cbLo, &cbHi))
        Fail(rcUsage, "%s: '%s' is not a range of sizes LO-HI (two sizes, LO at most HI)", pszOption, pszArg);
    if (Setting.enmCheck == enmCheckNameList && !zuEnvIsNameList(pszArg))
        Fail(rcUsage, "%s: '%s' is not a list of names separated by commas, none empty (at most %u characters)",
             pszOption, pszArg, ZUENV_CCHNAMELIST - 1);
}

// The value an option with an argument gives its variable.
std::string OptionValue(const ZUSETTING &Setting, const char *pszOption, const char *pszArg)
{
    if (Setting.enmKind == enmSetText)
    {
        if (!*pszArg)
            Fail(rcUsage, "%s: the %s must not be empty", pszOption, Setting.pszArg);
        // An argument written "a|b|..." lists the values the setting takes.
        std::string strChoices = std::string("|") + Setting.pszArg + "|";
        if (strchr(Setting.pszArg, '|') && strChoices.find(std::string("|") + pszArg + "|") == std::string::npos)
            Fail(rcUsage, "%s: '%s' is none of %s", pszOption, pszArg, Setting.pszArg);
        CheckText(Setting, pszOption, pszArg);
        return pszArg;
    }
    uint64_t u;
    if (Setting.uOptionUnit)
    {
        char *pchEnd;
        errno = 0;
        u = strtoull(pszArg, &pchEnd, 10);
        if (!isdigit((unsigned char)*pszArg) || *pchEnd || errno
            || u > UINT32_MAX / Setting.uOptionUnit)
            Fail(rcUsage, "%s: '%s' is not a count", pszOption, pszArg);
        CheckValue(Setting, pszOption, pszArg, u * Setting.uOptionUnit);
        return std::to_string(u * Setting.uOptionUnit);
    }
    if (!ParseSize(pszArg, &u))
        Fail(rcUsage, "%s: '%s' is not a size (decimal or 0x hexadecimal, optional K or M, "
                      "at most 32 bits)", pszOption, pszArg);
    CheckValue(Setting, pszOption, pszArg, u);
    return pszArg;
}

// Reads the options into the variables they set; returns the index of the
// program in argv.
int ParseOptions(int argc, char **argv, std::map<std::string, std::string> *pVars)
{
    int i = 1;
    for (; i < argc; i++)
    {
        const char *pszArg = argv[i];
        if (!strcmp(pszArg, "--"))
            return i + 1;
        if (!strcmp(pszArg, "-h") || !strcmp(pszArg, "--help"))
        {
            Help();
            exit(0);
        }
        if (pszArg[0] != '-' || !pszArg[1])
            return i;

        std::string strName = pszArg;
        const char *pszValue = nullptr;
        size_t iEq = strName.find('=');
        if (iEq != std::string::npos)
        {
            pszValue = pszArg + iEq + 1;
            strName.resize(iEq);
        }
        std::vector<const ZUSETTING *> vSettings = settingstext::SettingsOfOption(strName.c_str());
        if (vSettings.empty())
            Fail(rcUsage, "unknown option %s (see %s --help)", strName.c_str(), szMe);

        const ZUSETTING &First = *vSettings.front();
        if (!First.pszArg && pszValue)
            Fail(rcUsage, "%s takes no value", strName.c_str());
        if (First.pszArg && !pszValue && First.enmKind != enmSetPresentSize)
        {
            if (i + 1 >= argc)
                Fail(rcUsage, "%s needs a value: %s", strName.c_str(), settingstext::OptionText(First).c_str());
            pszValue = argv[++i];
        }
        for (const ZUSETTING *pSetting : vSettings)
        {
            if (!pSetting->pszArg)
                (*pVars)[pSetting->pszName] = "1";
            else if (!pszValue)
                (*pVars)[pSetting->pszName] = "";       // present: the switch alone
            else
                (*pVars)[pSetting->pszName] = OptionValue(*pSetting, strName.c_str(), pszValue);
        }
    }
    return i;
}

// ---- The preload library and the program ----------------------------------

std::string Directory(const std::string &strPath)
{
    size_t i = strPath.rfind('/');
    return i == std::string::npos ? std::string(".") : i == 0 ? std::string("/") : strPath.substr(0, i);
}

std::string CurrentDirectory()
{
    char sz[PATH_MAX];
    if (!getcwd(sz, sizeof(sz)))
        Fail(rcCannotExecute, "cannot tell the current directory: %s", strerror(errno));
    return sz;
}

std::string Absolute(const std::string &strPath)
{
    return strPath.empty() || strPath[0] == '/' ? strPath : CurrentDirectory() + "/" + strPath;
}

// The preload library: in the launcher's own folder (the build tree), else
// in the library folder of the installation the launcher belongs to.
std::string PreloadLibrary()
{
    char sz[PATH_MAX];
    ssize_t cch = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (cch <= 0)
        Fail(rcCannotExecute, "cannot find my own location: %s", strerror(errno));
    sz[cch] = '\0';
    std::string strBin = Directory(sz);
    std::string strTried;
    for (const char *pszRel : { RIRAVIDER_LIB_FROM_BIN_BUILD, RIRAVIDER_LIB_FROM_BIN_INSTALLED })
    {
        // The folder is made canonical, the name kept: the SONAME stays
        // right when the library's full version changes.
        std::string strLib = strBin + "/" + pszRel + "/" RIRAVIDER_PRELOAD_NAME;
        char szReal[PATH_MAX];
        if (access(strLib.c_str(), R_OK) == 0 && realpath((strBin + "/" + pszRel).c_str(), szReal))
            return std::string(szReal) + "/" RIRAVIDER_PRELOAD_NAME;
        strTried += "\n  " + strLib;
    }
    Fail(rcCannotExecute, "the preload library is not where it belongs; looked for:%s", strTried.c_str());
}

// The file execvp would run for a name, or the name itself.
std::string FindProgram(const char *pszName)
{
    if (strchr(pszName, '/'))
        return pszName;
    const char *pszPath = getenv("PATH");
    std::string strPath = pszPath ? pszPath : "/usr/local/bin:/usr/bin:/bin";
    size_t i = 0;
    for (;;)
    {
        size_t iEnd = strPath.find(':', i);
        std::string strDir = strPath.substr(i, iEnd == std::string::npos ? std::string::npos : iEnd - i);
        std::string strFile = (strDir.empty() ? std::string(".") : strDir) + "/" + pszName;
        struct stat st;
        if (stat(strFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(strFile.c_str(), X_OK) == 0)
            return strFile;
        if (iEnd == std::string::npos)
            return pszName;
        i = iEnd + 1;
    }
}

// Refuses an ELF program that the preload library cannot be loaded into:
// one of the other word size, or one linked statically.  Scripts and what
// cannot be read are left to the system.
void CheckProgram(const std::string &strFile)
{
    int fd = open(strFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    unsigned char ab[4096];
    ssize_t cb = read(fd, ab, sizeof(ab));
    close(fd);
    if (cb < EI_NIDENT || memcmp(ab, ELFMAG, SELFMAG))
        return;
    const int iOwnClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (ab[EI_CLASS] != iOwnClass)
        Fail(rcCannotExecute, "%s is a %s-bit program; this launcher and its preload library are %s-bit "
             "(run it with the launcher of the %s build)", strFile.c_str(), ab[EI_CLASS] == ELFCLASS64 ? "64" : "32",
             sizeof(void *) == 8 ? "64" : "32", ab[EI_CLASS] == ELFCLASS64 ? "x86-64" : "i386");

    // A program without an interpreter is linked statically.
    typedef std::conditional_t<sizeof(void *) == 8, Elf64_Ehdr, Elf32_Ehdr> EHDR;
    typedef std::conditional_t<sizeof(void *) == 8, Elf64_Phdr, Elf32_Phdr> PHDR;
    if ((size_t)cb < sizeof(EHDR))
        return;
    const EHDR *pEhdr = (const EHDR *)ab;
    if (pEhdr->e_type != ET_EXEC && pEhdr->e_type != ET_DYN)
        return;
    if (pEhdr->e_phoff + (uint64_t)pEhdr->e_phnum * sizeof(PHDR) > (uint64_t)cb)
        return;                                 // headers beyond what was read: let it run
    bool fInterp = false, fDynamic = false;
    for (unsigned i = 0; i < pEhdr->e_phnum; i++)
    {
        const PHDR *pPhdr = (const PHDR *)(ab + pEhdr->e_phoff + i * sizeof(PHDR));
        fInterp |= pPhdr->p_type == PT_INTERP;
        fDynamic |= pPhdr->p_type == PT_DYNAMIC;
    }
    if (!fInterp && !fDynamic)
        Fail(rcCannotExecute, "%s is linked statically; the debug heap can only be preloaded "
                              "into dynamically linked programs", strFile.c_str());
}

// ---- Running the program --------------------------------------------------

volatile sig_atomic_t pidChild;

void Forward(int iSignal)
{
    if (pidChild > 0)
        kill(pidChild, iSignal);
}

// Runs the program and returns its wait status.  The launcher ignores the
// terminal's interrupt and quit signals while it waits (the program gets
// them) and passes termination and hang-up on to the program.
int Run(char **argvProgram)
{
    int afdExec[2];
    if (pipe2(afdExec, O_CLOEXEC))
        Fail(rcCannotExecute, "cannot make a pipe: %s", strerror(errno));

    struct sigaction saIgnore = {}, saForward = {}, saOldInt, saOldQuit, saOldTerm, saOldHup;
    saIgnore.sa_handler = SIG_IGN;
    saForward.sa_handler = Forward;
    sigemptyset(&saIgnore.sa_mask);
    sigemptyset(&saForward.sa_mask);
    sigaction(SIGINT, &saIgnore, &saOldInt);
    sigaction(SIGQUIT, &saIgnore, &saOldQuit);
    sigaction(SIGTERM, &saForward, &saOldTerm);
    sigaction(SIGHUP, &saForward, &saOldHup);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        Fail(rcCannotExecute, "cannot start a process: %s", strerror(errno));
    if (pid == 0)
    {
        sigaction(SIGINT, &saOldInt, nullptr);
        sigaction(SIGQUIT, &saOldQuit, nullptr);
        sigaction(SIGTERM, &saOldTerm, nullptr);
        sigaction(SIGHUP, &saOldHup, nullptr);
        close(afdExec[0]);
        execvp(argvProgram[0], argvProgram);
        int iErr = errno;
        ssize_t cbIgnored = write(afdExec[1], &iErr, sizeof(iErr));
        (void)cbIgnored;
        _exit(rcNotFound);
    }
    pidChild = pid;
    close(afdExec[1]);

    int iErr = 0;
    ssize_t cb;
    do
        cb = read(afdExec[0], &iErr, sizeof(iErr));
    while (cb < 0 && errno == EINTR);
    close(afdExec[0]);

    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR)
        ;
    if (cb == (ssize_t)sizeof(iErr))
        Fail(iErr == ENOENT ? rcNotFound : rcCannotExecute, "cannot run %s: %s", argvProgram[0], strerror(iErr));
    return iStatus;
}

// ---- The log --------------------------------------------------------------

// Without a name of the user's, every process logs to a file of its own in
// this folder of the current directory ("%p" is the process id).
const char szLogFolder[] = "riravider-logs";
const char szLogFileName[] = "Zubase-%p.log";

bool WrittenSince(const std::string &strFile, const struct timespec &tsStart)
{
    struct stat st;
    if (stat(strFile.c_str(), &st) || !S_ISREG(st.st_mode))
        return false;
    // File times come from a coarse clock: allow for its granularity.
    return st.st_mtim.tv_sec >= tsStart.tv_sec - 1;
}

// The files a log name stands for: each "%p" a process id, "%%" a "%", and
// the name as it is or with one of -1 to -9 appended (processes use those
// when the name is taken).
std::vector<std::string> LogFiles(const std::string &strLog)
{
    std::string strGlob, strRegex;
    for (size_t i = 0; i < strLog.size(); i++)
    {
        char ch = strLog[i];
        if (ch == '%' && i + 1 < strLog.size() && (strLog[i + 1] == 'p' || strLog[i + 1] == '%'))
        {
            bool fPid = strLog[++i] == 'p';
            strGlob += fPid ? "*" : "%";
            strRegex += fPid ? "[0-9]+" : "%";
            continue;
        }
        if (strchr("*?[]\\", ch))
            strGlob += '\\';
        strGlob += ch;
        if (strchr(".^$|()[]{}*+?\\", ch))
            strRegex += '\\';
        strRegex += ch;
    }
    std::vector<std::string> vFiles;
    std::regex rxFile(strRegex + "(-[1-9])?");
    glob_t Glob;
    if (glob((strGlob + "*").c_str(), 0, nullptr, &Glob) == 0)
        for (size_t i = 0; i < Glob.gl_pathc; i++)
            if (std::regex_match(Glob.gl_pathv[i], rxFile))
                vFiles.push_back(Glob.gl_pathv[i]);
    globfree(&Glob);
    return vFiles;
}

// What a log file holds from offset off on (ZULOG_CONTENT_...).
int LogContent(const std::string &strFile, off_t off)
{
    int fd = open(strFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ZULOG_CONTENT_REPORT;    // cannot be told: named
    int iContent = zulogContentOf([fd, off](size_t offRead, void *pv, size_t cb)
                                  { return (size_t)pread(fd, pv, cb, off + (off_t)offRead); });
    close(fd);
    return iContent;
}

// The sizes of a log name's files before the run, by file: processes append
// to a log that holds a report, and what the run added is what follows.
struct LogBefore
{
    ino_t ino;
    off_t cb;
};
typedef std::map<std::string, LogBefore> LOGSBEFORE;

LOGSBEFORE LogsBefore(const std::string &strLog)
{
    LOGSBEFORE Before;
    struct stat st;
    for (const std::string &strFile : LogFiles(strLog))
        if (stat(strFile.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            Before[strFile] = { st.st_ino, st.st_size };
    return Before;
}

// Names the log files to which the run added a report, those that could
// not be written, and counts the others.
void NameLogs(const std::string &strLog, const struct timespec &tsStart, const LOGSBEFORE &Before)
{
    if (getenv(zuSettingName(enmSetLogToSystem)))
    {
        fprintf(stderr, "%s: the log went to the system log (%s is set)\n", szMe, zuSettingName(enmSetLogToSystem));
        return;
    }
    struct stat st;
    if (stat(strLog.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
    {
        fprintf(stderr, "%s: the log went to the device %s\n", szMe, strLog.c_str());
        return;
    }
    bool fAny = false;
    unsigned cOthers = 0;
    for (const std::string &strFile : LogFiles(strLog))
    {
        if (!WrittenSince(strFile, tsStart) || stat(strFile.c_str(), &st))
            continue;
        fAny = true;
        auto it = Before.find(strFile);
        off_t off = it != Before.end() && it->second.ino == st.st_ino && it->second.cb <= st.st_size ? it->second.cb : 0;
        int iContent = off && off == st.st_size ? ZULOG_CONTENT_HEADERS : LogContent(strFile, off);
        switch (iContent)
        {
            case ZULOG_CONTENT_REPORT:
                fprintf(stderr, "%s: log: %s\n", szMe, strFile.c_str());
                break;
            case ZULOG_CONTENT_HEADERS:
                cOthers++;
                break;
            default:
                fprintf(stderr, "%s: the log %s could not be written (it is %s: is the disk full?); "
                        "reports went to the standard error handle\n", szMe, strFile.c_str(),
                        iContent == ZULOG_CONTENT_EMPTY ? "empty" : "cut short");
                break;
        }
    }
    if (!fAny)
        fprintf(stderr, "%s: no log file was written to %s; reports went to the standard error handle\n",
                szMe, strLog.c_str());
    else if (cOthers)
        fprintf(stderr, "%s: %u other log%s in %s got no report\n", szMe, cOthers, cOthers == 1 ? "" : "s",
                Directory(strLog).c_str());
}

// The log name the program gets: the one asked for, made absolute, or one
// file per process in the log folder of the current directory, which is
// made when it is missing.
std::string LogName()
{
    const char *pszLogVar = zuSettingName(enmSetLogFilename);
    const char *pszLog = getenv(pszLogVar);
    std::string strLog;
    if (pszLog && !*pszLog)
        return strLog;                  // the library's own fallback names
    if (pszLog)
        strLog = Absolute(strncmp(pszLog, "./", 2) ? pszLog : pszLog + 2);
    else
    {
        std::string strFolder = CurrentDirectory() + "/" + szLogFolder;
        if (mkdir(strFolder.c_str(), 0777) != 0 && errno != EEXIST)
            fprintf(stderr, "%s: cannot make the log folder %s: %s\n", szMe, strFolder.c_str(), strerror(errno));
        strLog = strFolder + "/" + szLogFileName;
    }
    setenv(pszLogVar, strLog.c_str(), 1);
    return strLog;
}

// ---- The address space ------------------------------------------------------

#if defined(__i386__)
// Set for the launcher run again in the 3 GB personality, so that it tries
// only once; removed at once, the program never sees it.
const char szPersonalityTried[] = "RIRAVIDER_3GB_PERSONALITY_TRIED";

// Runs the launcher again with ADDR_LIMIT_3GB added to its personality,
// unless it has it or has tried; should the kernel refuse, the launcher goes
// on and the library names the remedy.
void Enter3GbPersonality(char **argv)
{
    bool fTried = getenv(szPersonalityTried) != nullptr;
    unsetenv(szPersonalityTried);
    int iPersonality = personality(0xffffffff);
    if (fTried || iPersonality == -1 || (iPersonality & ADDR_LIMIT_3GB))
        return;
    if (personality((unsigned long)iPersonality | ADDR_LIMIT_3GB) == -1)
        return;
    setenv(szPersonalityTried, "1", 1);
    execv("/proc/self/exe", argv);
    unsetenv(szPersonalityTried);
    personality((unsigned long)iPersonality);
}
#endif

} // namespace

int main(int argc, char **argv)
{
#if defined(__i386__)
    Enter3GbPersonality(argv);
#endif
    std::map<std::string, std::string> Vars;
    int iProgram = ParseOptions(argc, argv, &Vars);
    if (iProgram >= argc)
        Fail(rcUsage, "no program given\nUsage: %s [options] [--] program [arguments...]  (%s --help)", szMe, szMe);
    char **argvProgram = argv + iProgram;

    std::string strLibrary = PreloadLibrary();
    CheckProgram(FindProgram(argvProgram[0]));

    for (const auto &[strName, strValue] : Vars)
        setenv(strName.c_str(), strValue.c_str(), 1);

    const char *pszPreload = getenv("LD_PRELOAD");
    std::string strPreload = strLibrary;
    if (pszPreload && *pszPreload)
        strPreload += std::string(":") + pszPreload;
    setenv("LD_PRELOAD", strPreload.c_str(), 1);

    std::string strLog = LogName();
    // The program may change its directory before it starts the heap.
    const char *pszSuppressions = getenv(zuSettingName(enmSetSuppressions));
    if (pszSuppressions && *pszSuppressions)
        setenv(zuSettingName(enmSetSuppressions), Absolute(pszSuppressions).c_str(), 1);
    LOGSBEFORE LogsBeforeRun = LogsBefore(strLog);

    struct timespec tsStart;
    clock_gettime(CLOCK_REALTIME, &tsStart);
    int iStatus = Run(argvProgram);

    int rc;
    if (WIFSIGNALED(iStatus))
    {
        int iSignal = WTERMSIG(iStatus);
        fprintf(stderr, "%s: %s was ended by signal %d (%s)%s\n", szMe, argvProgram[0], iSignal,
                strsignal(iSignal), WCOREDUMP(iStatus) ? ", core dumped" : "");
        rc = 128 + iSignal;
    }
    else
        rc = WEXITSTATUS(iStatus);
    NameLogs(strLog, tsStart, LogsBeforeRun);
    return rc;
}
