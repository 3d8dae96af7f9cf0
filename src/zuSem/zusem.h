/*
 * zusem.h - recursive mutex, event and readers/writer semaphores.
 *
 * Each semaphore is a small record that holds its whole state (futex words),
 * so it works in memory shared between processes when created shared.
 * Every operation returns 0 or one of the status codes below.
 */
#ifndef ZUSEM_H
#define ZUSEM_H

#include "zuinternal.h"

/* Status codes (the numbering the library's callers know). */
#define ZUSEM_NO_ERROR                  0u
#define ZUSEM_ERROR_NOT_OWNER           288u
#define ZUSEM_ERROR_ALREADY_POSTED      298u
#define ZUSEM_ERROR_TOO_MANY_POSTS      299u
#define ZUSEM_ERROR_ALREADY_RESET       300u
#define ZUSEM_ERROR_SEM_BUSY            301u
#define ZUSEM_ERROR_CROSSES_OBJECT      32798u   /* 0x801E */
#define ZUSEM_ERROR_INVALID_HANDLE      6u

/* Recursive mutex. */
typedef struct _zuMutex
{
    volatile uint32_t uState;       /* 0 free, 1 locked, 2 locked with waiters */
    volatile uint32_t uOwnerTid;    /* owning thread, 0 when free              */
    volatile uint32_t uOwnerPid;    /* owning process                          */
    uint32_t          cNest;        /* owner's lock count                      */
    uint32_t          fFlags;       /* bit 0 shared, bit 1 created             */
} ZUMUTEX, *PZUMUTEX;

/* Event semaphore. */
typedef struct _zuEvSem
{
    volatile uint32_t uPosted;      /* 0 reset, 1 posted       */
    uint32_t          fFlags;       /* bit 0 shared, bit 1 created */
} ZUEVSEM, *PZUEVSEM;

/* Readers/writer semaphore. */
typedef struct _ZUSHRSEM
{
    ZUSIZE          fFlags;         /* bit 0: created shared between processes */
    volatile ZUSIZE cReaders;       /* readers, + 0x10000000 while a writer holds it */
    ZUEVSEM         hevRead;        /* posted while readers may enter */
    ZUEVSEM         hevWrite;       /* posted while a writer may enter */
} ZUSHRSEM, *PZUSHRSEM;

#define ZUSHRSEM_WRITER 0x10000000u

ZUSIZE zuSemMutexCreate(PZUMUTEX pSem, ZUBOOL fShared);
ZUSIZE zuSemMutexDestroy(PZUMUTEX pSem);
ZUSIZE zuSemMutexLock(PZUMUTEX pSem);
ZUSIZE zuSemMutexUnLock(PZUMUTEX pSem);

ZUSIZE zuSemEventCreate(PZUEVSEM pSem, ZUBOOL fShared);
ZUSIZE zuSemEventDestroy(PZUEVSEM pSem);
ZUSIZE zuSemEventPost(PZUEVSEM pSem);
ZUSIZE zuSemEventWait(PZUEVSEM pSem);
ZUSIZE zuSemEventReset(PZUEVSEM pSem);

ZUSIZE zuSemSharedCreate(PZUSHRSEM pSem, ZUBOOL fShared);
ZUSIZE zuSemSharedDestroy(PZUSHRSEM pSem);
ZUSIZE zuSemSharedLockRead(PZUSHRSEM pSem);
ZUSIZE zuSemSharedLockWrite(PZUSHRSEM pSem);
ZUSIZE zuSemSharedUnLock(PZUSHRSEM pSem);

#endif /* ZUSEM_H */
