// Programs nobody here wrote, run under the launcher: each must give the
// same status, output and error output as a plain run, and leave a log
// without a single report.  They are x86-64 programs: the i386 build's
// preload library cannot be loaded into them, so that build skips them.
#include <regex>
#include "../corpus/launchrun.h"

#ifndef RIRAVIDER_LAUNCHER
#error "RIRAVIDER_LAUNCHER: the launcher's path"
#endif

namespace
{

bool OnPath(const char *pszProgram)
{
    std::string strPath = getenv("PATH") ? getenv("PATH") : "";
    std::istringstream is(strPath);
    for (std::string strDir; std::getline(is, strDir, ':');)
        if (access((strDir + "/" + pszProgram).c_str(), X_OK) == 0)
            return true;
    return false;
}

#define SKIP_UNLESS_RUNNABLE(program)                                                       \
    do {                                                                                    \
        if (sizeof(void *) != 8)                                                            \
            GTEST_SKIP() << "the system's programs are x86-64; this build's preload "       \
                            "library is i386";                                              \
        if (!OnPath(program))                                                               \
            GTEST_SKIP() << program << " is not installed";                                 \
    } while (0)

void WriteFile(const std::string &strFile, const std::string &strText)
{
    std::ofstream os(strFile, std::ios::binary);
    os << strText;
}

// Runs the command plainly and under the launcher, each in a directory of its
// own made by prepare (given the directory), and compares what they did.
template <typename PREPARE>
void ExpectSameAsPlain(const std::vector<std::string> &vArgs, launchrun::Options Opts,
                       const std::vector<std::string> &vLauncherOptions, PREPARE Prepare)
{
    launchrun::ScratchDir PlainDir, DebugDir;
    Opts.strDir = PlainDir.Path();
    Prepare(PlainDir.Path());
    launchrun::Result Plain = launchrun::Run(vArgs, Opts);
    Opts.strDir = DebugDir.Path();
    Prepare(DebugDir.Path());
    launchrun::Result Debug = launchrun::RunUnder(RIRAVIDER_LAUNCHER, vLauncherOptions, vArgs, Opts);

    EXPECT_EQ(Debug.iStatus, Plain.iStatus) << Debug.strErr;
    EXPECT_TRUE(Debug.strOut == Plain.strOut)
        << "the output differs: " << Plain.strOut.size() << " bytes plain, " << Debug.strOut.size()
        << " under the launcher; under the launcher it begins:\n" << Debug.strOut.substr(0, 2000);
    // The heap's notes of its switches to the packed placement and back
    // (past the budget of guarded memory, near the mapping limit) are the
    // only lines of its own, at most one pair of them, and no report.
    static const std::string strNote = "Quillock: [^\n]*(\\(fallback placement\\)|electric fences again|only logged)[^\n]*";
    static const std::regex reNote(strNote + "\r\n"), reLogNote("[^\n]*;11-Quillock: " + strNote + "\n");
    std::string strErr = launchrun::WithoutLauncherLines(Debug.strErr);
    auto cNotes = std::distance(std::sregex_iterator(strErr.begin(), strErr.end(), reNote), std::sregex_iterator());
    EXPECT_LE(cNotes, 2) << strErr;
    EXPECT_EQ(std::regex_replace(strErr, reNote, ""), Plain.strErr);
    EXPECT_NE(Debug.strLog, "") << "no log: the program did not run on the debug heap";
    std::string strLog = std::regex_replace(Debug.strLog, reLogNote, "");
    std::smatch m;
    if (launchrun::HasReport(strLog, &m))
        ADD_FAILURE() << "the log holds a report:\n" << strLog.substr(m.position() > 200 ? m.position() - 200 : 0, 3000);
}

void NoPreparation(const std::string &) {}

TEST(RealPrograms, SortOfALargeInput)
{
    SKIP_UNLESS_RUNNABLE("sort");
    // 100000 lines of pseudo-random words and numbers, about 2.5 MB; sorted by
    // the second field numerically, then whole lines, with the C locale.
    std::string strInput;
    unsigned uSeed = 4711;
    for (int i = 0; i < 100000; i++)
    {
        uSeed = uSeed * 1103515245u + 12345u;
        strInput += "key" + std::to_string(uSeed % 9973) + " " + std::to_string((uSeed >> 7) % 100000)
                  + " line " + std::to_string(i) + "\n";
    }
    launchrun::ScratchDir Input;
    launchrun::Options Opts;
    Opts.strStdin = Input.Path() + "/input.txt";
    Opts.vEnv = { { "LC_ALL", "C" } };
    WriteFile(Opts.strStdin, strInput);
    ExpectSameAsPlain({ "sort", "-k2,2n", "-k1,1", "--parallel=4", "-S", "1M" }, Opts, {}, NoPreparation);
}

TEST(RealPrograms, PythonWorkloadThatAllocatesHeavily)
{
    SKIP_UNLESS_RUNNABLE("python3");
    // PYTHONMALLOC=malloc sends every object through malloc (instead of
    // Python's own small-object arenas), in the plain run too: some 400000
    // allocations with up to 115000 blocks in use, run with the defaults
    // (the periodic check takes a bounded slice of them at every call).
    const char szScript[] = R"PY(
import json, hashlib, collections
words = [("w%d" % ((i * 7919) % 5003)) * (1 + i % 5) for i in range(30000)]
counts = collections.Counter(words)
tree = {}
for i, w in enumerate(words):
    tree.setdefault(w[:3], {}).setdefault(len(w), []).append(i)
blob = json.dumps(tree, sort_keys=True)
back = json.loads(blob)
rows = sorted(((k, len(v)) for k, v in back.items()), key=lambda kv: (-kv[1], kv[0]))
text = "".join("%s=%d;" % kv for kv in rows)
print(len(words), len(counts), len(blob), hashlib.sha256(text.encode()).hexdigest())
print(counts.most_common(3))
)PY";
    launchrun::ScratchDir Input;
    std::string strScript = Input.Path() + "/workload.py";
    WriteFile(strScript, szScript);
    launchrun::Options Opts;
    Opts.vEnv = { { "PYTHONMALLOC", "malloc" }, { "PYTHONHASHSEED", "0" }, { "PYTHONDONTWRITEBYTECODE", "1" } };
    ExpectSameAsPlain({ "python3", strScript }, Opts, {}, NoPreparation);
}

TEST(RealPrograms, GitCreatesARepositoryAndCommits)
{
    SKIP_UNLESS_RUNNABLE("git");
    // Fixed names and dates make the commits, and so their hashes, the same
    // in both runs.
    const char szScript[] = R"SH(
set -e
git init -q -b main repo
cd repo
for i in $(seq 1 40); do seq $i 3 $((i * 500)) > file$i.txt; done
git add .
git commit -q -m "first commit"
sed -i 's/^1/one/' file3.txt
git mv file8.txt renamed.txt
git commit -q -a -m "second commit"
git gc -q
git log --stat --format='%H %an %s'
git diff HEAD~1
git status --short
git fsck --no-progress 2>&1
git count-objects -v | grep -v size
)SH";
    launchrun::Options Opts;
    Opts.vEnv = { { "GIT_AUTHOR_NAME", "Test" }, { "GIT_AUTHOR_EMAIL", "test@example.org" },
                  { "GIT_COMMITTER_NAME", "Test" }, { "GIT_COMMITTER_EMAIL", "test@example.org" },
                  { "GIT_AUTHOR_DATE", "2024-03-07T09:05:02Z" }, { "GIT_COMMITTER_DATE", "2024-03-07T09:05:02Z" },
                  { "GIT_CONFIG_NOSYSTEM", "1" }, { "GIT_CONFIG_GLOBAL", "/dev/null" },
                  { "HOME", "/nonexistent" }, { "LC_ALL", "C" } };
    ExpectSameAsPlain({ "sh", "-c", szScript }, Opts, {}, NoPreparation);
}

TEST(RealPrograms, GccCompilesASmallFile)
{
    SKIP_UNLESS_RUNNABLE("gcc");
    const char szSource[] = R"C(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
struct node { struct node *next; int value; };
static int compare(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
int sum(struct node *n) { int s = 0; for (; n; n = n->next) s += n->value; return s; }
int main(void)
{
    int a[64];
    for (int i = 0; i < 64; i++) a[i] = (i * 37) % 64;
    qsort(a, 64, sizeof(int), compare);
    printf("%d %zu\n", a[63], strlen("riravider"));
    return 0;
}
)C";
    auto Prepare = [&](const std::string &strDir) { WriteFile(strDir + "/small.c", szSource); };
    launchrun::Options Opts;
    Opts.vEnv = { { "LC_ALL", "C" } };
    ExpectSameAsPlain({ "sh", "-c", "gcc -O2 -Wall -c small.c -o small.o && od -An -tx1 small.o | cksum" },
                      Opts, {}, Prepare);
}

TEST(RealPrograms, Sqlite3RunsQueries)
{
    SKIP_UNLESS_RUNNABLE("sqlite3");
    const char szSql[] = R"SQL(
CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO t SELECT i, 'name' || (i * 7 % 1000), i % 37, (i * 13 % 101) / 7.0 FROM n;
CREATE INDEX t_grp ON t(grp, name);
SELECT grp, count(*), round(sum(val), 3), min(name), max(name) FROM t GROUP BY grp ORDER BY grp;
SELECT name, count(*) FROM t GROUP BY name ORDER BY count(*) DESC, name LIMIT 5;
DELETE FROM t WHERE id % 3 = 0;
SELECT count(*), group_concat(id) FROM (SELECT id FROM t WHERE grp = 5 ORDER BY id LIMIT 20);
)SQL";
    launchrun::ScratchDir Input;
    launchrun::Options Opts;
    Opts.strStdin = Input.Path() + "/queries.sql";
    WriteFile(Opts.strStdin, szSql);
    ExpectSameAsPlain({ "sqlite3", "-batch", "test.db" }, Opts, {}, NoPreparation);
}

// CPython's fault handler (its test runner turns it on) installs its own
// SIGSEGV handler: a use after free is still reported first, and then the
// interpreter's handler prints its traceback and ends the process.
TEST(RealPrograms, PythonFaultHandlerAfterTheReport)
{
    SKIP_UNLESS_RUNNABLE("python3");
    const char szScript[] = "import ctypes\n"
                            "libc = ctypes.CDLL(None)\n"
                            "libc.malloc.restype = ctypes.c_void_p\n"
                            "p = libc.malloc(16)\n"
                            "libc.free(ctypes.c_void_p(p))\n"
                            "ctypes.string_at(p, 1)\n";
    launchrun::Result R = launchrun::RunUnder(RIRAVIDER_LAUNCHER, {}, { "python3", "-X", "faulthandler", "-c", szScript });
    EXPECT_EQ(R.iStatus, 128 + SIGSEGV) << R.strErr;
    size_t iReport = R.strErr.find("The heap block is freed.");
    size_t iPython = R.strErr.find("Fatal Python error: Segmentation fault");
    EXPECT_NE(iReport, std::string::npos) << R.strErr;
    EXPECT_NE(iPython, std::string::npos) << R.strErr;
    EXPECT_LT(iReport, iPython) << R.strErr;
    EXPECT_TRUE(launchrun::HasReport(R.strLog));
}

} // namespace
