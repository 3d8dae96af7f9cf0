// What the C-library front end's tests share: runs in a fresh process with
// settings of its own (settings are read once a process), and runs of the
// programs of tests/crt/programs under the preload library.
#ifndef CRTTEST_H
#define CRTTEST_H

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include "zuHeap/quillock.h"
#include "frontends/quillockcrtwrappers.h"
#include "zuheapcheck.h"
#include "zutesthelp.h"
#include "zutestproc.h"

// The base of every run: no QUILLOCK_, ZULOG or ZUBASE_ variable but these,
// no prompts, and reports that let the program go on (no breakpoint).
SETTINGS QuietSettings(const SETTINGS &More = {});

// Runs fnBody in a fresh run of the test program with exactly the settings
// (RunInFreshProcess: the inherited environment without the library's
// variables, a log file of its own unless the settings name one);
// the test fails unless the run ends as ExitMatcher says with its standard
// error matching the regular expression.  fnBody returns normally only when
// all its checks passed; a run that returns exits with 0.
void ExpectFresh(const SETTINGS &Settings, const std::function<void()> &fnBody,
                 const std::function<bool(int)> &ExitMatcher, const std::string &strStderr);
void ExpectFreshOk(const SETTINGS &Settings, const std::function<void()> &fnBody,
                   const std::string &strStderr = "");

// The outcome of a program run.
struct RUN
{
    int         iExit;          // exit status, or -1 when ended by a signal
    int         iSignal;        // the signal that ended it, or 0
    std::string strOut, strErr, strLog;
};

// Runs CRT_PROGRAM_DIR/pszProgram with the arguments under the preload
// library (unless fPreload is false) and the settings, the log going to a
// file of its own (unless the settings name one), and collects what it wrote; a run that takes longer
// than cSeconds is killed (iSignal SIGKILL).
RUN RunProgram(const char *pszProgram, const std::vector<std::string> &Args, const SETTINGS &Settings,
               bool fPreload = true, int cSeconds = 120);

// The statistics of the front end's default heap.
QUILLOCKSTATS CrtStats();

#endif // CRTTEST_H
