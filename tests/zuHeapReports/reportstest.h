// What the tests of the reports and of the fault diagnosis share: runs in a
// fresh process (settings and the log start once a process) whose log the
// parent reads afterwards, the example fault handler, and report capture.
#ifndef ZUHEAPREPORTS_REPORTSTEST_H
#define ZUHEAPREPORTS_REPORTSTEST_H

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "zuHeap/quillockops.h"
#include "zuheapcheck.h"
#include "zutesthelp.h"
#include "zutestproc.h"

// Runs fnBody in a fresh run of the test program with the settings, no
// message box, its own log file (open, the library's module registered),
// the example fault handler installed and a 30 s alarm against hangs;
// expects the ending (ENDING::Segv: a fault passed on by the handler), with
// strStderr (a regular expression) matched by what the process wrote to
// stderr.  Returns the events of the debug heap's type and the fatal
// messages that the process logged.
std::vector<std::string> RunFresh(const SETTINGS &Settings, const std::function<void()> &fnBody,
                                  ENDING enmEnding = ENDING::Exit0, const std::string &strStderr = "");

// Inside RunFresh: writes the mark to stderr (to show how far the process got).
void Mark(const char *pszMark);

// A report written by fnWrite to the descriptor it is given.
std::string Capture(const std::function<void(int fd)> &fnWrite);
// Inside RunFresh: the events of the debug heap's type and the fatal
// messages logged while fn ran, each as "Quillock: <message>" or
// "zuLogMsg: <title>\r\n<message>".
std::vector<std::string> CaptureEvents(const std::function<void()> &fn);
// Inside RunFresh: the report of fnWrite written to the log (fd -1), as the
// messages of the debug heap's events it logged, in order.
std::vector<std::string> CaptureLog(const std::function<void(int fd)> &fnWrite);

// The first event of the list that contains strPart, or "" when none does.
std::string FindEvent(const std::vector<std::string> &Events, const std::string &strPart);

// The text with every time stamp replaced by "<time>".
std::string NoTimes(const std::string &str);
// The text cut into lines after each "\r\n".
std::vector<std::string> Lines(const std::string &str);

// The heap's record of the block in use whose user pointer is pv.
PINFONODE UsedRecord(PQUILLOCK pHeap, const void *pv);

#endif // ZUHEAPREPORTS_REPORTSTEST_H
