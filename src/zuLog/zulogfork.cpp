/*
 * zulogfork.cpp - the log facility across a fork.
 *
 * A forked child has one thread, the one that forked; a lock that another
 * thread held at that moment would stay taken in the child for ever, and
 * the child's first event would wait for it.  So before the fork the
 * facility's locks are taken in their order - the message mutex, the module
 * tree for writing, the log file mutex - each after the threads inside have
 * finished their message, lookup or line (a message that waits for its
 * answer on a terminal delays the fork until it is answered).  The parent
 * gives them back.  The child makes them new and free: nobody else is there
 * to hold them, and the owner a mutex records is the parent's thread, whose
 * ids are not the child's.  It also frees the line slots held by the
 * parent's other threads; the forking thread's own slots stay its own.  A
 * log file given back is had again before the fork, so that the child
 * writes into its parent's file.
 */
#include "zuinternal.h"
#include "zuLog/zulogint.h"

ZU_FILE_ID("zulogfork.cpp");

namespace
{

ZUBOOL fForkMsg;            /* zumtxLogMsg is held across the fork  */
ZUBOOL fForkModTree;        /* zushrzuLog is held across the fork   */
ZUBOOL fForkFile;           /* zumtxLogFile is held across the fork */
ZUSIZE uForkTid;            /* the forking thread, in the parent    */

} /* namespace */

void zulogForkPrepare(void)
{
    fForkMsg = zulogMsgMutexReady() && zuSemMutexLock(&zumtxLogMsg) == ZUSEM_NO_ERROR;
    fForkModTree = fzulogInited && zuSemSharedLockWrite(&zushrzuLog) == ZUSEM_NO_ERROR;
    /* Not made when the lines go to the system log: the lock then fails. */
    fForkFile = zuSemMutexLock(&zumtxLogFile) == ZUSEM_NO_ERROR;
    if (fForkFile)
        zulogTakeFileBack();
    uForkTid = zuOsThreadId();
}

void zulogForkParent(void)
{
    if (fForkFile)
        zuSemMutexUnLock(&zumtxLogFile);
    if (fForkModTree)
        zuSemSharedUnLock(&zushrzuLog);
    if (fForkMsg)
        zuSemMutexUnLock(&zumtxLogMsg);
}

void zulogForkChild(void)
{
    if (fForkFile)
        zuSemMutexCreate(&zumtxLogFile, FALSE);
    if (fForkModTree)
        zuSemSharedCreate(&zushrzuLog, FALSE);
    if (fForkMsg)
        zuSemMutexCreate(&zumtxLogMsg, FALSE);
    zulogSlotsForkChild(uForkTid);
}
