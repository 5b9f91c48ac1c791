/* Gives callers High(), which hands on the result of LooseHigh(). */
int High();
