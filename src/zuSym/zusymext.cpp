/*
 * zusymext.cpp - the external symbolizer.
 */
#include "zusymint.h"

ZU_FILE_ID("zusymext.cpp");

void zuSymExtLookup(const ZUSYMQUERY *paQueries, unsigned cQueries, ZUSYMANSWER *paAnswers)
{
    for (unsigned i = 0; i < cQueries; i++)
        paAnswers[i].cPlaces = 0;
}
