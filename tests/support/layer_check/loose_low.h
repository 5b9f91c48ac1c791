/* Declares the base value that Low() returns and LooseHigh() adds. */
int LooseLow();
