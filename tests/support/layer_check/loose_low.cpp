/*
 * Supplies the constant 1 on which Low() and LooseHigh() build.
 */
#include "loose_low.h"
int LooseLow() { return 1; }
