/* Declares the sum of Low() and LooseLow(), defined beside High(). */
int LooseHigh();
