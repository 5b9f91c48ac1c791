/*
 * Returns a constant 2 and calls nothing from the included header.
 */
#include "loose_high.h"
int LooseLowNeighbour() { return 2; }
