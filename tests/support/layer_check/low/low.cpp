/*
 * Passes the value of LooseLow() on unchanged, so Low() is 1.
 */
#include "low.h"
#include "loose_low.h"
int Low() { return LooseLow(); }
