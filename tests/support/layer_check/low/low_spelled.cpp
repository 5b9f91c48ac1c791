/*
 * Reaches high.h by a relative path, yet calls nothing from it.
 */
#include "../high/high.h"
int LowSpelled() { return 1; }
