// Small helpers the test programs share: numbers and counts as the
// reports and logs print them, and memory contents.
#ifndef ZUTESTHELP_H
#define ZUTESTHELP_H

#include <stddef.h>
#include <stdint.h>
#include <string>

// A number as the reports print it: "0x" and at least 8 lowercase digits.
std::string Hex(uintptr_t u);
inline std::string Hex(const void *pv) { return Hex((uintptr_t)pv); }

// The number of places where strWhat occurs in strText (overlapping ones
// counted).
size_t CountOf(const std::string &strText, const std::string &strWhat);

// TRUE when each of the cb bytes at pv is uch.
bool AllBytes(const void *pv, size_t cb, unsigned char uch);

// What a child of RunInFreshProcess (zutestproc.h), whose standard error
// handle is a file, wrote on it so far.
std::string StdErrSoFar();

#endif // ZUTESTHELP_H
