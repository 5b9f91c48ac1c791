/*
 * Wipes memory through OpenSSL; a null pointer or zero length does nothing.
 */
#include "bl_secure_string.h"

#include <openssl/crypto.h>

namespace bl {

void secure_clean_memory(void* s, uint64_t n) {
  if (s == nullptr || n == 0) return;
  OPENSSL_cleanse(s, static_cast<size_t>(n));
}

}  // namespace bl
