/*
 * quillockmisuse.cpp - the search for a block by its user pointer, and the
 * diagnosis of every pointer that is not the user pointer of a block in
 * use: what it points into instead (a block in use, a freed block or an
 * available region of this heap or another one, a loaded module, the
 * calling thread's stack), or that it is no address at all.
 *
 * The pointer itself is never read.  Another heap's trees are read under
 * that heap's lock.  Heap locks that one thread holds at the same time are
 * taken in ascending address order: a thread that holds a heap and needs a
 * heap at a lower address first lets go of its own, takes the lower one and
 * then its own again, so two threads that diagnose each other's pointers
 * never wait for each other.  The other heap's lock is taken through
 * QuillockLockLiveHeap, so a heap destroyed meanwhile is never touched.
 * (The registry lock is the innermost of all, so the owner search under it
 * is free to run while heap locks are held.)
 */
#include "zuinternal.h"
#include "quillockops.h"
#include "zuLog/zulog.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockmisuse.cpp");

namespace
{

const char szBadPointerTitle[] = "Quillock - Bad Pointer!";
const char szBreakExplanation[] = "Press 'NO' to hit a breakpoint. Press 'YES' to continue.";
const char szBadHeap[] = "Bad heap specified\r\n";

/* The size of the name buffer of the module lookup. */
constexpr size_t cchModuleName = 64;
/* A message with two call-site texts, or three. */
constexpr size_t cchMessage = 256 + 3 * QUILLOCK_CCH_LOCTIME;

/* What the pointer was found in. */
enum Finding
{
    enmFoundUsed,               /* A: inside a block in use          */
    enmFoundFreed,              /* B: inside a freed block           */
    enmFoundAvail,              /* C: inside an available region     */
    enmFoundModule,             /* D: inside a loaded module         */
    enmFoundStack,              /* E: on the calling thread's stack  */
    enmFoundNothing,            /* F: nowhere                        */
    enmFoundInvalid             /* G: not a valid address            */
};

/* Everything a message needs, copied while the owning heap was locked. */
struct Diagnosis
{
    Finding     enmFinding;
    void       *pvUser;
    ZUSIZE      cbUser;
    void       *pvBlock;
    ZUSIZE      cbBlock;
    char        szAlloc[QUILLOCK_CCH_LOCTIME];
    char        szReAlloc[QUILLOCK_CCH_LOCTIME];
    char        szFree[QUILLOCK_CCH_LOCTIME];
    char        szModule[cchModuleName];
    ZUSIZE      iObject;
    uintptr_t   uOffset;
};

/* Locks pOther, a heap other than pHeap, whose lock the caller holds, in the
 * order of their addresses (see above): below pHeap, all the caller's holds
 * of pHeap are released first and taken back afterwards.  FALSE, no lock
 * of pOther held, when pOther has been destroyed meanwhile. */
ZUBOOL LockOtherHeap(PQUILLOCK pHeap, PQUILLOCK pOther)
{
    uint32_t cHolds = 0;
    if ((uintptr_t)pOther < (uintptr_t)pHeap)
    {
        cHolds = pHeap->Lock.cNest;                 /* ours: we are the owner */
        for (uint32_t i = 0; i < cHolds; i++)
            zuSemMutexUnLock(&pHeap->Lock);
    }
    const ZUBOOL fLocked = QuillockLockLiveHeap(pOther);
    for (uint32_t i = 0; i < cHolds; i++)
        zuSemMutexLock(&pHeap->Lock);
    return fLocked;
}

/* Copies the data of the block pIN; the texts of its unset records stay
 * empty. */
void DiagnoseBlock(Diagnosis *pDiag, Finding enmFinding, const INFONODE *pIN)
{
    pDiag->enmFinding = enmFinding;
    pDiag->pvUser  = pIN->pvUser;
    pDiag->cbUser  = pIN->cbUser;
    pDiag->pvBlock = pIN->pvBlock;
    pDiag->cbBlock = pIN->cbBlock;
    if (enmFinding == enmFoundAvail)
        return;
    MakeLocTimeStr(&pIN->Alloc, "Alloc", pDiag->szAlloc, sizeof(pDiag->szAlloc));
    if (LocTimeIsSet(&pIN->ReAlloc))
        MakeLocTimeStr(&pIN->ReAlloc, "ReAlloc", pDiag->szReAlloc, sizeof(pDiag->szReAlloc));
    if (enmFinding == enmFoundFreed)
        MakeLocTimeStr(&pIN->Free, "Free", pDiag->szFree, sizeof(pDiag->szFree));
}

/* Classifies pv within the heap pOwner, whose lock the caller holds: TRUE
 * when a block in use, a freed block or an available region holds it. */
ZUBOOL DiagnoseInHeap(Diagnosis *pDiag, PQUILLOCK pOwner, const void *pv)
{
    static const struct { PZUAVLPVNODECORE _Quillock::*pTree; Finding enmFinding; } aTrees[] =
    {
        { &_Quillock::pUsed, enmFoundUsed },
        { &_Quillock::pFree, enmFoundFreed },
        { &_Quillock::pAvail, enmFoundAvail },
    };
    for (const auto &Tree : aTrees)
    {
        PINFONODE pIN = INFindContaining(&(pOwner->*Tree.pTree), pv);
        if (pIN)
        {
            DiagnoseBlock(pDiag, Tree.enmFinding, pIN);
            return TRUE;
        }
    }
    return FALSE;
}

/* Classifies an address that no heap's block or region holds. */
void DiagnoseOutside(Diagnosis *pDiag, const void *pv)
{
    uintptr_t u = (uintptr_t)pv;
    uintptr_t uStackLow = 0, uStackHigh = 0;
    if (u < ZU_ADDR_LOWEST || u >= ZU_ADDR_END)
        pDiag->enmFinding = enmFoundInvalid;
    else if (zuOsModuleFromAddressNoWait(pv, pDiag->szModule, sizeof(pDiag->szModule), &pDiag->iObject, &pDiag->uOffset))
        pDiag->enmFinding = enmFoundModule;
    else if (zuOsStackBounds(&uStackLow, &uStackHigh) && u >= uStackLow && u < uStackHigh)
        pDiag->enmFinding = enmFoundStack;
    else
        pDiag->enmFinding = enmFoundNothing;
}

/* Formats the message of the diagnosis into szText. */
void FormatDiagnosis(char *pszText, ZUSIZE cchText, const Diagnosis *pDiag, const char *pszHeapText,
                     const char *pszHeapFunc, const void *pv)
{
    void *pvcbUser  = (void *)(uintptr_t)pDiag->cbUser;
    void *pvcbBlock = (void *)(uintptr_t)pDiag->cbBlock;
    switch (pDiag->enmFinding)
    {
        case enmFoundUsed:
            zuStrNFormat(pszText, cchText,
                         "%s: Bad pointer %p specified. The pointer points a within block in use.\r\n"
                         "%spvUser=%p cbUser=%p pvBlock=%p cbBlock=%p\r\n%s\r\n%s",
                         pszHeapFunc, pv, pszHeapText, pDiag->pvUser, pvcbUser, pDiag->pvBlock, pvcbBlock,
                         pDiag->szAlloc, pDiag->szReAlloc);
            break;
        case enmFoundFreed:
            zuStrNFormat(pszText, cchText,
                         "%s: Bad pointer %p specified. The pointer points a within block which was freed.\r\n"
                         "%spvUser=%p cbUser=%p pvBlock=%p cbBlock=%p\r\n%s\r\n%s\r\n%s",
                         pszHeapFunc, pv, pszHeapText, pDiag->pvUser, pvcbUser, pDiag->pvBlock, pvcbBlock,
                         pDiag->szAlloc, pDiag->szReAlloc, pDiag->szFree);
            break;
        case enmFoundAvail:
            zuStrNFormat(pszText, cchText,
                         "%s: Bad pointer %p specified. The pointer points a within block which is available.\r\n"
                         "%spvBlock=%p cbBlock=%p",
                         pszHeapFunc, pv, pszHeapText, pDiag->pvBlock, pvcbBlock);
            break;
        case enmFoundModule:
            zuStrNFormat(pszText, cchText,
                         "%s: The pointer specified, %p, is not found in the heap.\r\n"
                         "The address is located in module %s object %d at offset %p.",
                         pszHeapFunc, pv, pDiag->szModule, (int)pDiag->iObject, (void *)pDiag->uOffset);
            break;
        case enmFoundStack:
            zuStrNFormat(pszText, cchText,
                         "%s: The pointer specified, %p, is not found in the heap.\r\nStack pointer!",
                         pszHeapFunc, pv);
            break;
        case enmFoundNothing:
            zuStrNFormat(pszText, cchText, "%s: The pointer specified, %p, is not found in the heap.",
                         pszHeapFunc, pv);
            break;
        case enmFoundInvalid:
            zuStrNFormat(pszText, cchText, "%s: The pointer specified, %p, is not a valid address.",
                         pszHeapFunc, pv);
            break;
    }
}

} /* namespace */

void QuillockReport(ZUBOOL fBreak, const char *pszTitle, const char *pszLogPrefix, const char *pszText,
                    const char *pszFile, int iLine, const char *pszFunction)
{
    zuLogLong(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK, "%s%s", pszLogPrefix, pszText);
    int iAnswer = zuLogFatalMessage(fBreak ? ZULOGMSG_NO : ZULOGMSG_YES, pszTitle, szBreakExplanation,
                                    pszFile, iLine, pszFunction, "%s", pszText);
    if (iAnswer != ZULOGMSG_YES)
        zuOsBreakpoint();
}

PINFONODE INFindByUserPtr(PQUILLOCK pHeap, const void *pv, PPZUAVLPVNODECORE ppTree,
                          const char *pszHeapFunc, const char *pszFile, int iLine, const char *pszFunction)
{
    PINFONODE pIN = (PINFONODE)zuAvlPVIntGetBestFit(ppTree, (ZUAVLPVKEY)pv, FALSE);
    if (pIN && pIN->pvUser == pv)
        return pIN;

    pHeap->cBadPointers++;

    Diagnosis Diag = {};                /* a pointer in no heap leaves the block's fields 0 */
    PQUILLOCK   pOwner = QuillockFindHeap(pv, pszFile, iLine, pszFunction);
    const char *pszHeapText = pOwner && pOwner != pHeap ? szBadHeap : "";
    ZUBOOL      fFound = FALSE;
    if (pOwner == pHeap)
        fFound = DiagnoseInHeap(&Diag, pHeap, pv);
    else if (pOwner && LockOtherHeap(pHeap, pOwner))
    {
        fFound = DiagnoseInHeap(&Diag, pOwner, pv);
        zuSemMutexUnLock(&pOwner->Lock);
    }
    if (!fFound)
        DiagnoseOutside(&Diag, pv);

    char szText[cchMessage];
    FormatDiagnosis(szText, sizeof(szText), &Diag, pszHeapText, pszHeapFunc, pv);
    QuillockReport(fCfgBreakOnBadPointers, szBadPointerTitle, "", szText, pszFile, iLine, pszFunction);
    return NULL;
}
