// Compiled alone by zo_sanitizer_check.cmake, with and without AddressSanitizer:
// bl_sanitizer.h must tell the one build from the other (EXPECTED, 1 or 0).
#include "bl_sanitizer.h"

#if BL_ADDRESS_SANITIZER != EXPECTED
#error "BL_ADDRESS_SANITIZER does not tell this build"
#endif
