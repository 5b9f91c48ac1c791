/*
 * Adds the two lower results: LooseHigh() and High() give 1 + 1 = 2.
 */
#include "high.h"
#include "loose_high.h"
#include "low.h"
#include "loose_low.h"
int LooseHigh() { return Low() + LooseLow(); }
int High() { return LooseHigh(); }
