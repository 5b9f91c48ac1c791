/* Declares the value that LooseHigh() adds to that of LooseLow(). */
int Low();
