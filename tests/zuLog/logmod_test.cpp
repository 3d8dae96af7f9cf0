// Log modules: registration, the flag cascade, unknown types, call
// sequences, and Entry/Exit lines with parameter values printed by their
// described types, in the argument form and the memory form.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <functional>

#include "logtest.h"
#include "zuLog/zulog.h"

namespace
{

// Registers modules described by static tables, logs through them and compares what reaches the
// log file with the exact text expected. The fixture's two modules, one on and one off, are
// registered once and their handles shared by its tests, so no test may terminate them. Tables and
// expected strings depend on one another: a changed member format or flag word changes a line
// expected further down. Parameter values go in as real arguments or from memory that Slots lays
// out. Each check needs its tail opened before the logging, since a tail gives only what is
// written after it.
#define AS_ABOVE ZULOG_FLAGS_AS_ABOVE

// The sizes of these four matter more than their members: they decide how the calling convention
// passes a value, and so where the argument form must look for it and for the argument after it.
struct POINT { int x; short y; };               // 8 bytes: one register on x86-64
struct TRIPLE { int a, b, c; };                 // 12 bytes: two registers
struct WIDE { int a[6]; };                      // 24 bytes: always in memory
struct NAMED { char achName[8]; int i; };       // an embedded array

// Size and offset have to follow the structure: y is a short, so 2 bytes at offset 4. The formats
// hold no separator, which is why { 1, 2 } prints as "x:1y:2}".
ZULOGMEMBERINFO aPointMembers[] = {
    { "x", "%d", 4, offsetof(POINT, x) },
    { "y", "%d", 2, offsetof(POINT, y) },
};
// The offsets are literal, so a change to TRIPLE has to be made here too. The commas in the
// formats are the separators of "a:1,b:2,c:3}".
ZULOGMEMBERINFO aTripleMembers[] = {
    { "a", "%d,", 4, 0 }, { "b", "%d,", 4, 4 }, { "c", "%d", 4, 8 },
};
// Only the first and last elements are described; a5 lies at 5 * 4 = 20. A value copied short or
// from the wrong place would show in a5.
ZULOGMEMBERINFO aWideMembers[] = {
    { "a0", "%d ", 4, 0 }, { "a5", "%d", 4, 20 },
};
// With ZULOG_TYPEDEF_REF the format gets the address of the array instead of a value loaded from
// it. The test fills all 8 characters and leaves no terminator, so the precision in "%.8s" is what
// ends the string.
ZULOGMEMBERINFO aNamedMembers[] = {
    { "name", "%.8s", ZULOG_TYPEDEF_REF | 8, offsetof(NAMED, achName) },
    { "i", "=%d", 4, offsetof(NAMED, i) },
};
// The fourth field counts the entries of the member table that follows it. A type with 0 and NULL
// is printed as a plain value by its own format: 0x123456789 under "%Lx" gives "123456789".
ZULOGTYPEDEFINFO aTypes[] = {
    { { "POINT" },    "%p",  sizeof(POINT),         2, aPointMembers },
    { { "PPOINT" },   "%p",  ZULOG_TYPEDEF_PTR | 4, 2, aPointMembers },
    { { "TRIPLE" },   "%p",  sizeof(TRIPLE),        3, aTripleMembers },
    { { "WIDE" },     "%p",  sizeof(WIDE),          2, aWideMembers },
    { { "NAMED" },    "%p",  sizeof(NAMED),         2, aNamedMembers },
    { { "uint64_t" }, "%Lx", 8,                     0, NULL },
    { { "UINT" },     "<%u>", 4,                    0, NULL },  // the module's own wins
};
// An entry's position gives its event number, counted from ZULOG_TYPE_USER: Alpha is 4096, Beta
// 4097, Gamma 4098. Beta has no format, so the caller's arguments must start with one; its flags
// defer to the module, which is on.
ZULOGTYPEINFO aUserTypes[] = {
    { "Alpha", "alpha %d", 1, 1 },
    { "Beta",  NULL,       AS_ABOVE, AS_ABOVE },
    { "Gamma", "gamma",    0, 0 },
};
// Indexed by event type, so the last entry is type 11, the Quillock event. Its 0x11 differs from
// the plain 1 of the others to show that such a flag word lets the line through as well.
ZULOGDEFTYPEINFO aAllOn[12] = {
    { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 },
    { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 0x11, 0x11 },
};
// Entries are compared with the file name as the caller passed it. "d:\off.c" is printed as
// "off.c" but does not match the first entry, so its line is written.
ZULOGFILEINFO aFiles[] = {
    { { "off.c" }, 0, 0 },
    { { "on.c" },  AS_ABOVE, AS_ABOVE },
};

// The counts 3, 12 and 2 are typed by hand and must match the lengths of aUserTypes, aAllOn and
// aFiles.
ZULOGMODDATA ModTst = { "Tst", "the test module", (int32_t)ZU_ARRAY_SIZE(aTypes), aTypes,
                        3, aUserTypes, 12, aAllOn, 2, aFiles, 1, 1 };
// It shares aAllOn, where every event type is on, so only the two zeros at the end can be what
// silences it.
ZULOGMODDATA ModOff = { "Off", "a module switched off", 0, NULL, 0, NULL, 12, aAllOn, 0, NULL, 0, 0 };

// Zero means not registered yet, as zuLogInitMod returns 0 for a record it refuses.
HZULOGMOD hTst, hOff;

class LogModules : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The suite's setup runs again when the tests are repeated in one process; without this
        // check the same records would be registered a second time.
        if (!hTst)
        {
            hTst = zuLogInitMod(&ModTst, "f.c", 1, "fn");
            hOff = zuLogInitMod(&ModOff, "f.c", 1, "fn");
        }
        ASSERT_NE(hTst, 0u);
        ASSERT_NE(hOff, 0u);
    }
};

// Keeps the low 32 bits only, as the expected lines show pointers with eight digits:
// 0x555512345678 becomes "0x12345678".
std::string Hex8(const void *pv)
{
    char ach[16];
    snprintf(ach, sizeof(ach), "0x%08x", (unsigned)(uintptr_t)pv);
    return ach;
}

// Only its address is used, as the value of a function pointer parameter.
void SomeFunction(int)
{
}

// Argument slots in memory, as the memory form reads them.
class Slots
{
public:
    // Widens the value to a whole slot first, so the upper bytes of the slot are zero.
    Slots &Int(uint32_t u)
    {
        uintptr_t slot = u;
        Put(&slot, sizeof(slot));
        return *this;
    }
    // Stores the pointer itself; the string or object it points to must outlive the logging call.
    Slots &Ptr(const void *pv)
    {
        Put(&pv, sizeof(pv));
        return *this;
    }
    // Copies the raw bytes of v, so T has to be trivially copyable.
    template <typename T> Slots &Value(const T &v)
    {
        Put(&v, sizeof(v));
        return *this;
    }
    // Valid only until the next value is added or the object is destroyed.
    const void *Data() const { return m_ab.data(); }
private:
    // Appends cb bytes and pads them with zeros to whole slots, so the next value starts on a slot
    // boundary. With 8-byte slots, 12 bytes take (12 + 7) / 8 * 8 = 16.
    void Put(const void *pv, size_t cb)
    {
        size_t cbSlot = sizeof(void *);
        size_t off = m_ab.size();
        m_ab.resize(off + (cb + cbSlot - 1) / cbSlot * cbSlot, 0);
        memcpy(&m_ab[off], pv, cb);
    }
    std::vector<unsigned char> m_ab;
};

} // namespace

// Two kinds of bad record are told apart: one with too few default types is refused, while bad
// type and file names are reported but leave the module registered.
TEST_F(LogModules, RegistrationChecksTheRecord)
{
    static ZULOGDEFTYPEINFO aDef[8] = { { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 } };
    static ZULOGMODDATA ModA = { "ModA", "", 0, NULL, 0, NULL, 8, aDef, 0, NULL, 1, 1 };
    // One entry short of the 8 that ModA and ModB pass with, on the same array.
    static ZULOGMODDATA Mod7 = { "Mod7", "", 0, NULL, 0, NULL, 7, aDef, 0, NULL, 1, 1 };
    static ZULOGMODDATA ModB = { "ModB", "", 0, NULL, 0, NULL, 8, aDef, 0, NULL, 1, 1 };
    static ZULOGTYPEDEFINFO aBadTypes[] = { { { "unsigned  long" }, "%u", 4, 0, NULL } };
    static ZULOGFILEINFO aBadFiles[] = { { { "dir/x.c" }, 1, 1 } };
    static ZULOGMODDATA ModC = { "ModC", "", 1, aBadTypes, 0, NULL, 8, aDef, 1, aBadFiles, 1, 1 };

    LogTail tail;
    int cTraps = TrapCount();
    HZULOGMOD hA = zuLogInitMod(&ModA, "f.c", 1, "fn");
    ASSERT_NE(hA, 0u);
    EXPECT_EQ(zuLogInitMod(&Mod7, "f.c", 1, "fn"), 0u);
    EXPECT_EQ(TrapCount() - cTraps, 1);
    // The next handle in sequence shows that the refused record used none up.
    EXPECT_EQ(zuLogInitMod(&ModB, "f.c", 1, "fn"), hA + 1);
    HZULOGMOD hC = zuLogInitMod(&ModC, "f.c", 1, "fn");
    EXPECT_EQ(hC, hA + 2);
    // Two more traps from one call: the double space in the type name and the slash in the file
    // name are each reported.
    EXPECT_EQ(TrapCount() - cTraps, 3);

    std::vector<std::string> lines = tail.Lines();
    // The order counts too: the complaints about ModC come before its InitMod line, and Mod7 has
    // no such line at all. {N} stands for line numbers inside the library, which may shift.
    std::vector<std::string> expected = {
        "ModA;0;f.c(1);fn();1-InitMod: ",
        "<global>;0;zulogmod.cpp({N});zuLogInitMod();9-zuLogAssert: pMod->pszModuleName && *pMod->pszModuleName"
        " && pMod->paDefTypes && pMod->cDefTypes >= ZULOG_TYPE_LAST_REQ",
        "ModB;0;f.c(1);fn();1-InitMod: ",
        "<global>;0;zulogmod.cpp({N});zulogCheckTypedefs();9-zuLogAssert: pMod->paTypedefs[i].u1.pszType"
        " && *pMod->paTypedefs[i].u1.pszType && !zuStrStr(pMod->paTypedefs[i].u1.pszType, \"  \")",
        "<global>;0;zulogmod.cpp({N});zulogCheckFlags();9-zuLogAssert: !zuStrChr(pMod->paFiles[i].u1.pszFile, ':')"
        " && !zuStrChr(pMod->paFiles[i].u1.pszFile, '/') && !zuStrChr(pMod->paFiles[i].u1.pszFile, '\\\\')",
        "ModC;0;f.c(1);fn();1-InitMod: ",
    };
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(LineMatches(expected[i], lines[i])) << lines[i];

    // Terminated: its TermMod event, then its handle names nothing.
    zuLogTermMod(hA, "f.c", 2, "fn");
    // A stale handle costs one trap, but the line is not lost: it appears under <global>.
    zuLog(hA, "f.c", 3, "fn", ZULOG_TYPE_PRINTF, "late");
    EXPECT_EQ(TrapCount() - cTraps, 4);
    lines = tail.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ModA;0;f.c(2);fn();2-TermMod: ");
    EXPECT_TRUE(LineMatches("<global>;0;zulog.cpp({N});zulogGetMod();9-zuLogAssert: pch || !hLogMod", lines[1])) << lines[1];
    EXPECT_EQ(lines[2], "<global>;0;f.c(3);fn();7-Printf: late");

    zuLogTermMod(hA + 1, "f.c", 4, "fn");
    zuLogTermMod(hC, "f.c", 4, "fn");
    EXPECT_EQ(tail.Lines(), (std::vector<std::string>{ "ModB;0;f.c(4);fn();2-TermMod: ", "ModC;0;f.c(4);fn();2-TermMod: " }));

    // The library's own module is registered once.
    HZULOGMOD hZubase = hzuLogMod;
    // A second call succeeds without a new handle and without another InitMod line.
    EXPECT_EQ(InitZubaseLog(), 0);
    EXPECT_EQ(hzuLogMod, hZubase);
    EXPECT_TRUE(tail.Lines().empty());
}

// Each row: what is logged, and the lines it must give (none: filtered).
TEST_F(LogModules, FlagsTypesAndValues)
{
    // Static, so that the lambdas below can use these without capturing them.
    static POINT pt = { 1, 2 };
    static TRIPLE tr = { 1, 2, 3 };
    static WIDE wd = { { 1, 2, 3, 4, 5, 6 } };
    static NAMED nm = { { 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h' }, 5 };
    static Slots slotsAPsz = Slots().Int(5).Ptr("hi");
    // The 8-byte structure fills exactly one slot on x86-64, so the 9 is found in the second.
    static Slots slotsPoint = Slots().Value(pt).Int(9);
    const std::string tst = "Tst;0;f.c(1);fn();";
    // Each row is a name, shown if it fails, a call and the exact lines. An argument after a
    // structure, such as the 9 in "a=9", proves that the structure took up the right amount of
    // space; otherwise a would print something else.
    struct Row
    {
        const char *pszName;
        std::function<void()> log;
        std::vector<std::string> lines;
    } aRows[] = {
        { "module off",        [] { zuLog(hOff, "f.c", 1, "fn", ZULOG_TYPE_PRINTF, "x"); }, {} },
        { "file entry off",    [] { zuLog(hTst, "off.c", 1, "fn", ZULOG_TYPE_PRINTF, "x"); }, {} },
        { "file entry as above", [] { zuLog(hTst, "on.c", 1, "fn", ZULOG_TYPE_PRINTF, "x"); },
          { "Tst;0;on.c(1);fn();7-Printf: x" } },
        { "file entries match bare names only", [] { zuLog(hTst, "d:\\off.c", 1, "fn", ZULOG_TYPE_PRINTF, "x"); },
          { "Tst;0;off.c(1);fn();7-Printf: x" } },
        { "user type",         [] { zuLog(hTst, "f.c", 1, "fn", ZULOG_TYPE_USER, 3); }, { tst + "4096-Alpha: alpha 3" } },
        { "user type, format from the arguments", [] { zuLog(hTst, "f.c", 1, "fn", ZULOG_TYPE_USER + 1, "b%d", 4); },
          { tst + "4097-Beta: b4" } },
        { "user type off",     [] { zuLog(hTst, "f.c", 1, "fn", ZULOG_TYPE_USER + 2); }, {} },
        { "unknown user type", [] { zuLog(hTst, "f.c", 1, "fn", 5000, "unused"); },
          { tst + "5000-????????: Unknown user log event type 5000" } },
        { "unknown type",      [] { zuLog(hTst, "f.c", 1, "fn", 20, "unused"); },
          { tst + "20-????????: Unknown log event type 20" } },
        { "negative type",     [] { zuLog(hTst, "f.c", 1, "fn", -1, "unused"); },
          { tst + "-1-????????: Unknown log event type -1" } },
        { "user type without module", [] { zuLog(0, "f.c", 1, "fn", ZULOG_TYPE_USER, 3); },
          { "<global>;0;f.c(1);fn();4096-????????: No valid module pointer. (User log event type 4096)" } },
        { "flag word 0x11 writes", [] { zuLog(hTst, "f.c", 1, "fn", ZULOG_TYPE_QUILLOCK, "q"); },
          { tst + "11-Quillock: q" } },
        { "library module: Entry is off", [] { zuLogEntry(hzuLogMod, "f.c", 1, "fn", "int a", TRUE, 5); }, {} },
        { "Entry",             [] { zuLogEntry(hTst, "f.c", 1, "fn", "int a, char * psz", TRUE, 5, "hi"); },
          { tst + "4-Entry: a=5, psz=hi" } },
        { "module's own type first", [] { zuLogEntry(hTst, "f.c", 1, "fn", "UINT u", TRUE, 7); }, { tst + "4-Entry: u=<7>" } },
        { "Entry, built-in types", [] {
              // The declared type picks the format, not the argument: 'a' prints as 0x61 under
              // char, and 0xABCD is filled up to eight digits under ULONG. "signed i" checks a
              // type given without int.
              zuLogEntry(hTst, "f.c", 1, "fn", "unsigned short us, char c, long l, ULONG ul, signed i, PZUTIME p",
                         TRUE, 0xBEEF, 'a', -7L, 0xABCDu, -3, (void *)0x12345678); },
          { tst + "4-Entry: us=0xbeef, c=0x61, l=-7, ul=0x0000abcd, i=-3, p=0x12345678" } },
        { "Entry without parameters", [] { zuLogEntry(hTst, "f.c", 1, "fn", "void", TRUE); }, { tst + "4-Entry: " } },
        { "Entry, function pointer", [] { zuLogEntry(hTst, "f.c", 1, "fn", "void (*pfn)(int), int a", TRUE, SomeFunction, 7); },
          { tst + "4-Entry: <pfn>=" + Hex8((void *)SomeFunction) + ", a=7" } },
        { "Entry, structure by value", [] { zuLogEntry(hTst, "f.c", 1, "fn", "POINT pt, int a", TRUE, pt, 9); },
          { tst + "4-Entry: pt=x:1y:2}, a=9" } },
        { "Entry, structure pointers", [] { zuLogEntry(hTst, "f.c", 1, "fn", "PPOINT p, PPOINT q, int a", TRUE, (POINT *)NULL, &pt, 9); },
          { tst + "4-Entry: p=invalid pointer}, q=x:1y:2}, a=9" } },
        { "Entry, larger structures", [] { zuLogEntry(hTst, "f.c", 1, "fn", "TRIPLE t, WIDE w, int a", TRUE, tr, wd, 9); },
          { tst + "4-Entry: t=a:1,b:2,c:3}, w=a0:1 a5:6}, a=9" } },
        { "Entry, embedded array", [] { zuLogEntry(hTst, "f.c", 1, "fn", "NAMED n", TRUE, nm); },
          { tst + "4-Entry: n=name:abcdefghi:=5}" } },
        { "Entry, 64-bit value", [] { zuLogEntry(hTst, "f.c", 1, "fn", "uint64_t u, int a", TRUE, (uint64_t)0x123456789ull, 4); },
          { tst + "4-Entry: u=123456789, a=4" } },
        { "Entry, memory form", [] { zuLogEntry(hTst, "f.c", 1, "fn", "int a, char * psz", FALSE, slotsAPsz.Data()); },
          { tst + "4-Entry: a=5, psz=hi" } },
        { "Entry, memory form with a structure", [] { zuLogEntry(hTst, "f.c", 1, "fn", "POINT pt, int a", FALSE, slotsPoint.Data()); },
          { tst + "4-Entry: pt=x:1y:2}, a=9" } },
        { "Entry, memory form without memory", [] { zuLogEntry(hTst, "f.c", 1, "fn", "int a, char * psz", FALSE, (void *)NULL); },
          { tst + "4-Entry: a=???, psz=???" } },
        { "Exit without type", [] { zuLogExit(hTst, "f.c", 1, "fn", NULL, -1); }, { tst + "5-Exit: returns 0xffffffff (-1)" } },
        { "Exit void",         [] { zuLogExit(hTst, "f.c", 1, "fn", "void"); }, { tst + "5-Exit: returns <void>" } },
        { "Exit, structure in a register", [] { zuLogExit(hTst, "f.c", 1, "fn", "POINT", pt); },
          { tst + "5-Exit: returns x:1y:2}" } },
        { "Exit, structure too large for the registers left", [] { zuLogExit(hTst, "f.c", 1, "fn", "TRIPLE", tr); },
          { tst + "5-Exit: returns a:1,b:2,c:3}" } },
        { "Exit, undescribed type", [] { zuLogExit(hTst, "f.c", 1, "fn", "PZUTIME", (void *)0x1000); },
          { tst + "5-Exit: returns 0x00001000" } },
    };
    for (const Row &row : aRows)
    {
        // A fresh tail for each row starts at the current end of the file, so one row's surplus
        // lines cannot spill into the next.
        LogTail tail;
        row.log();
        std::vector<std::string> lines = tail.Lines();
        EXPECT_EQ(lines, row.lines) << row.pszName;
    }
}

// A function of its own, so that its handle lies below the caller's.
__attribute__((noinline)) void InnerSequence()
{
    unsigned char ab[24];                           // any alignment will do
    PHZULOGSEQ phInner = (PHZULOGSEQ)(ab + 3);
    // The handle starts 3 bytes into the array, so it is not aligned for the record the library
    // keeps in it.
    zuLogStart(hTst, "f.c", 3, "inner", phInner, "int b", TRUE, 6);
    zuLogEntry(hTst, "f.c", 4, "inner", "int c", TRUE, 7);
    // After this stop the next event belongs to the outer sequence again, although this function
    // has not returned yet.
    zuLogStop(hTst, "f.c", 5, "inner", phInner, "int", 0);
    zuLog(hTst, "f.c", 6, "inner", ZULOG_TYPE_PRINTF, "after inner stop");
}

// Events carry the number of the innermost live sequence of the thread;
// Start and Stop carry the number of the sequence they open or close.
TEST_F(LogModules, CallSequences)
{
    LogTail tail;
    ZULOGSEQHANDLE hOuter;
    // The temporary Slots lives until the end of this statement, long enough for the call to read
    // its memory.
    zuLogStart(hTst, "f.c", 1, "outer", &hOuter, "int a, char * psz", FALSE, Slots().Int(5).Ptr("hi").Data());
    zuLog(hTst, "f.c", 2, "outer", ZULOG_TYPE_PRINTF, "in outer");
    InnerSequence();
    // Without a handle, Stop closes the innermost live sequence, which is the outer one now.
    // Without a type the value is shown both ways, "0x00000001 (1)", whereas "int" above gives
    // just "0".
    zuLogStop(hTst, "f.c", 7, "outer", NULL, NULL, 1);
    zuLog(hTst, "f.c", 8, "outer", ZULOG_TYPE_PRINTF, "after outer stop");
    ZULOGSEQHANDLE hGlobal;
    zuLogStart(0, "f.c", 9, "global", &hGlobal, NULL, TRUE);
    zuLogStop(0, "f.c", 10, "global", &hGlobal, "void");

    std::vector<std::string> lines = tail.Lines();
    ASSERT_EQ(lines.size(), 10u);
    unsigned uOuter = 0, uInner = 0;
    // The numbers depend on how many sequences were started earlier in the process, so they are
    // read from the two Start lines instead of being fixed.
    ASSERT_EQ(sscanf(lines[0].c_str(), "Tst;%u;", &uOuter), 1);
    ASSERT_EQ(sscanf(lines[2].c_str(), "Tst;%u;", &uInner), 1);
    EXPECT_EQ(uInner, uOuter + 1);
    std::string o = std::to_string(uOuter), i = std::to_string(uInner);
    std::vector<std::string> expected = {
        "Tst;" + o + ";f.c(1);outer();3-Start: a=5, psz=hi",
        "Tst;" + o + ";f.c(2);outer();7-Printf: in outer",
        "Tst;" + i + ";f.c(3);inner();3-Start: b=6",
        "Tst;" + i + ";f.c(4);inner();4-Entry: c=7",
        "Tst;" + i + ";f.c(5);inner();6-Stop: returns 0",
        "Tst;" + o + ";f.c(6);inner();7-Printf: after inner stop",
        "Tst;" + o + ";f.c(7);outer();6-Stop: returns 0x00000001 (1)",
        "Tst;0;f.c(8);outer();7-Printf: after outer stop",
        "<global>;{N};f.c(9);global();3-Start: ",
        "<global>;{N};f.c(10);global();6-Stop: returns <void>",
    };
    for (size_t k = 0; k < expected.size(); k++)
        EXPECT_TRUE(LineMatches(expected[k], lines[k])) << lines[k];
    // {N} accepts any number on each line separately, so this checks that both carry the same one.
    // "<global>;" is 9 characters long, so the search from 9 finds the semicolon after the number.
    EXPECT_EQ(lines[8].substr(0, lines[8].find(';', 9)), lines[9].substr(0, lines[9].find(';', 9)));
    // Stop cleared the record inside the handle area.
    const unsigned char *pbRecord = hGlobal.achMagic + (8 - (uintptr_t)hGlobal.achMagic % 8) % 8;
    static const unsigned char abZero[8] = {};
    EXPECT_EQ(memcmp(pbRecord, abZero, sizeof(abZero)), 0);
}
