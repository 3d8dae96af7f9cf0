/*
 * riravider.h - runtime heap front ends and library start-up.
 */
#ifndef RIRAVIDER_H
#define RIRAVIDER_H

#include "quillock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The front ends' entry points are declared here as they are built. */

#ifdef __cplusplus
}
#endif

#endif /* RIRAVIDER_H */
