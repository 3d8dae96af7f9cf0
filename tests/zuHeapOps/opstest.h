// What the tests of the debug heap's block operations share: runs in a
// fresh process (settings and the log start once a process), that
// process's log, and the texts the reports are expected to hold.
#ifndef ZUHEAPOPS_OPSTEST_H
#define ZUHEAPOPS_OPSTEST_H

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "zuHeap/quillockops.h"
#include "zuassertcapture.h"
#include "zuheapcheck.h"
#include "zutesthelp.h"
#include "zutestproc.h"

// Runs fnBody in a fresh process (a child of the test program, which never
// starts the library itself) with the settings, no message box, a log file
// of its own (open, the library's module registered) and a SIGTRAP
// counter; the test fails unless fnBody returns with all its checks passed.
void RunFresh(const SETTINGS &Settings, const std::function<void()> &fnBody);
// Runs fnSetup likewise, then reads the byte at the address it returns and
// expects that read to end the process by SIGSEGV.
void RunFreshExpectFault(const SETTINGS &Settings, const std::function<const void *()> &fnSetup);

// Inside RunFresh: the log file's content (TrapCount() gives the
// breakpoints seen so far).
std::string ReadLog();
// Inside RunFresh: TRUE when the log holds an event of the debug heap's
// type whose message is exactly strMessage.
bool LogHasEvent(const std::string &strMessage);
// Inside RunFresh: the messages of the debug heap's events, in order.
std::vector<std::string> LogEvents();

// A call-site record as the reports print it when the file and the
// function fit: "<desc> Time <stamp> <file>;<line>;<function>".
std::string LocText(const char *pszDesc, const LOCTIME &LocTime);

// The heap's record of the block, tree or region that holds pv.
PINFONODE FindIn(PZUAVLPVNODECORE &pTree, const void *pv);

#endif // ZUHEAPOPS_OPSTEST_H
