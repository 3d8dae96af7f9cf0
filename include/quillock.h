/*
 * quillock.h - exported interface of the debug heap.
 */
#ifndef QUILLOCK_H
#define QUILLOCK_H

#include "zubase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The debug heap's operations are declared here as they are built. */

#ifdef __cplusplus
}
#endif

#endif /* QUILLOCK_H */
