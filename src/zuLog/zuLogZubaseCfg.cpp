/*
 * zuLogZubaseCfg.cpp - the library's own log module "Zubase": every
 * built-in event type is on except the call tracing ones (Start, Entry,
 * Exit and Stop).
 */
#include "zuinternal.h"
#include "zuLog/zulog.h"

ZU_FILE_ID("zuLogZubaseCfg.cpp");

HZULOGMOD hzuLogMod;

static ZULOGDEFTYPEINFO azuLogDefTypes_Zubase[ZULOG_TYPE_LAST + 1] =
{
    { 1, 1 },   /* LogInit     */
    { 1, 1 },   /* InitMod     */
    { 1, 1 },   /* TermMod     */
    { 0, 0 },   /* Start       */
    { 0, 0 },   /* Entry       */
    { 0, 0 },   /* Exit        */
    { 0, 0 },   /* Stop        */
    { 1, 1 },   /* Printf      */
    { 1, 1 },   /* Assert      */
    { 1, 1 },   /* zuLogAssert */
    { 1, 1 },   /* zuLogMsg    */
    { 1, 1 },   /* Quillock    */
};

static ZULOGMODDATA zuLogModData_Zubase =
{
    "Zubase",
    "RiraviDer support library: trees, memory blocks, semaphores, formatting and logging",
    0, NULL,                                        /* described types */
    0, NULL,                                        /* user types      */
    (int32_t)ZU_ARRAY_SIZE(azuLogDefTypes_Zubase), azuLogDefTypes_Zubase,
    0, NULL,                                        /* files           */
    1, 1,                                           /* fCurrent, fDefault */
};

int InitZubaseLog(void)
{
    if (hzuLogMod)
        return 0;
    hzuLogMod = zuLogInitMod(&zuLogModData_Zubase, szFileId, __LINE__, szZubaseFunctionName);
    return hzuLogMod ? 0 : -1;
}
