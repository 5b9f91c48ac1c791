/*
 * Runs OpenSSL's init, update and final steps in one call of set(), which the constructor makes
 * first and which may be repeated on the same context.
 */
#include "bl_md_generator.h"

#include <openssl/evp.h>

#include <cstring>

BlMdGenerator::BlMdGenerator(const unsigned char* buf, uint64_t size, const char* name)
    : _ctx(nullptr), _len(0) {
  // Zeroed so that get() reads as an empty string until a digest is stored.
  std::memset(_result, 0, sizeof(_result));
  _ctx = EVP_MD_CTX_new();
  set(buf, size, name);
}

BlMdGenerator::~BlMdGenerator() {
  if (_ctx != nullptr) EVP_MD_CTX_free(_ctx);
}

bool BlMdGenerator::set(const unsigned char* buf, uint64_t size, const char* name) {
  // Cleared first, so that every early return leaves length() at 0.
  _len = 0;
  if (buf == nullptr || size == 0 || name == nullptr || _ctx == nullptr) return false;
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (md == nullptr) return false;
  // _result holds 65 bytes; refuse a digest that would not fit.
  if (EVP_MD_size(md) <= 0 || EVP_MD_size(md) > 64) return false;
  unsigned int out_len = 0;
  if (EVP_DigestInit_ex(_ctx, md, nullptr) != 1 || EVP_DigestUpdate(_ctx, buf, size) != 1 ||
      EVP_DigestFinal_ex(_ctx, _result, &out_len) != 1) {
    _len = 0;
    return false;
  }
  _len = out_len;
  return true;
}
