// libFuzzer target for bl::BlMarkup: arbitrary bytes as a document, then as a
// script of navigation and edits; see bl_markup_fuzz_body.h.
#include <cstdio>
#include <cstdlib>

#include "bl_markup_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    std::string strFailure = zo_fuzz::ZoMarkupFuzzOne(pData, nSize);
    if (!strFailure.empty()) {
        fprintf(stderr, "bl_markup_fuzz: %s\n", strFailure.c_str());
        abort();
    }
    return 0;
}
