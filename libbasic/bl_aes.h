// bl::BlAES: AES over OpenSSL in two modes. The text mode turns a secret into a
// printable Base64 text ("Salted__", 8-byte salt, AES-256-CBC with a key and IV derived
// from the passphrase as the `enc` command of the OpenSSL tool does) and back; the
// binary mode encrypts or decrypts a byte buffer with a raw key and keeps the result in
// the object. bl::mkpasswd makes SHA-512 crypt password strings ("$6$...").
//
// A BlAES owns its cipher context and its result buffer; it is not copied, and belongs
// to one thread at a time. Failures are trace lines plus an empty or false result.
#ifndef LIBBASIC_BL_AES_H_
#define LIBBASIC_BL_AES_H_

#include <cstdint>
#include <string>

#include "bl_secure_string.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace bl {

class BlAES {
 public:
  BlAES();
  virtual ~BlAES();
  BlAES(const BlAES&) = delete;
  BlAES& operator=(const BlAES&) = delete;

  // Replaces the passphrase (text mode) or raw key (binary mode); an empty key is
  // ignored and the previous one stays.
  void SetKey(const secure_string& key);

  // Text mode: the encrypted text (64-character lines, no final line feed), or "".
  std::string Encrypt(const secure_string& data);
  // Text mode: the secret, or an empty string when the text is not one this passphrase
  // made whole (wrong passphrase, damaged or cut text).
  secure_string Decrypt(const std::string& base64_data);

  // Binary mode with the cipher "aes-<key bits>-<mode>": the output is kept in the
  // object (Get/Len) until the next binary operation. Encrypt writes a fresh random IV
  // followed by the cipher text; Decrypt takes the IV from the front of msg.
  bool Encrypt(const unsigned char* msg, uint64_t msg_len, const char* mode);
  bool Decrypt(const unsigned char* msg, uint64_t msg_len, const char* mode);

  const unsigned char* Get() const { return _result; }
  int32_t Len() const { return _len; }

 private:
  void Clean_result();

  EVP_CIPHER_CTX* ctx_;
  secure_string _key;
  int32_t _len;
  unsigned char* _result;
  // Bytes allocated at _result (wiped as a whole on release).
  uint64_t _capacity;
};

// SHA-512 crypt of passwd with a salt of exactly 16 bytes and 1000..999999999 rounds:
// "$6$[rounds=R$]salt$hash". result is written only on success.
bool mkpasswd(const secure_string& passwd, const std::string& salt, std::string& result,
              uint64_t rounds = 5000);

}  // namespace bl

#endif  // LIBBASIC_BL_AES_H_
