// BlMdGenerator: a one-shot digest of a buffer with an algorithm chosen by its
// name ("sha256", "md5", ...). Owns its digest context; not copyable.
#ifndef LIBBASIC_BL_MD_GENERATOR_H_
#define LIBBASIC_BL_MD_GENERATOR_H_

#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

class BlMdGenerator {
 public:
  BlMdGenerator(const unsigned char* buf, uint64_t size, const char* name);
  ~BlMdGenerator();
  BlMdGenerator(const BlMdGenerator&) = delete;
  BlMdGenerator& operator=(const BlMdGenerator&) = delete;

  // True with the digest in get()/length(); false with length() 0.
  bool set(const unsigned char* buf, uint64_t size, const char* name);
  // Never null; meaningful only while length() is above 0.
  const char* get() const { return reinterpret_cast<const char*>(_result); }
  uint64_t length() const { return _len; }

 private:
  EVP_MD_CTX* _ctx;
  unsigned char _result[65];
  uint32_t _len;
};

#endif  // LIBBASIC_BL_MD_GENERATOR_H_
