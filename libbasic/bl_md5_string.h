// StringMD5: a self-contained MD5 (RFC 1321) of one string, rendered in lower
// case. Used where no crypto library should be involved.
#ifndef LIBBASIC_BL_MD5_STRING_H_
#define LIBBASIC_BL_MD5_STRING_H_

#include <cstddef>
#include <cstdint>
#include <string>

class StringMD5 {
 public:
  typedef unsigned char byte;
  typedef uint32_t bit32;

  explicit StringMD5(const std::string& message);

  // The 16 digest bytes; valid for the life of the object.
  const byte* getDigest();
  // The digest as 32 lower-case hex characters.
  std::string toStr();

 private:
  void init(const byte* input, size_t length);
  void transform(const byte block[64]);
  static void encode(const bit32* input, byte* output, size_t length);
  static void decode(const byte* input, bit32* output, size_t length);

  bool finished;
  bit32 state[4];
  bit32 count[2];
  byte buffer[64];
  byte digest[16];

  static const byte PADDING[64];
  static const char HEX_NUMBERS[16];
};

#endif  // LIBBASIC_BL_MD5_STRING_H_
