#include "bl_aes.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "bl_log_manager.h"

namespace bl {

namespace {

// The passphrase of the text mode until SetKey replaces it. Texts stored with it must
// stay readable, so it stays; it protects nothing against whoever holds this binary.
const char kDefaultPassphrase[] = "K*W)R+N=P~G?D;3917";

const char kSaltMarker[] = "Salted__";
const int kSaltMarkerLen = 8;
const int kSaltLen = 8;

// Inputs of a binary operation stay well inside the int lengths of the cipher calls and
// of _len, with room for the IV and the last block.
const uint64_t kMaxBinaryLen = static_cast<uint64_t>(INT_MAX) - 256;

struct BIO_Deleter_t {
  void operator()(BIO* bio) const { BIO_vfree(bio); }
};
typedef std::unique_ptr<BIO, BIO_Deleter_t> BIO_Ptr;

// Every error queued for this thread, one trace line each; the queue ends empty.
void PrintOpensslError() {
  unsigned long err;
  while ((err = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(err, text, sizeof(text));
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s", text);
  }
}

// A cipher BIO for AES-256-CBC with key and IV derived from passwd and the 8-byte salt
// (MD5, one round); enc 1 encrypts, 0 decrypts. Empty after a reported failure.
BIO_Ptr Make_BIO_aes(const secure_string& passwd, const unsigned char* salt, int enc) {
  unsigned char key[64];
  unsigned char iv[16];
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  BIO_Ptr bio;
  if (EVP_BytesToKey(cipher, EVP_md5(), salt, reinterpret_cast<const unsigned char*>(passwd.data()),
                     static_cast<int>(passwd.size()), 1, key, iv) > 0) {
    bio.reset(BIO_new(BIO_f_cipher()));
    if (bio && BIO_set_cipher(bio.get(), cipher, key, iv, enc) != 1) bio.reset();
  }
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(iv, sizeof(iv));
  if (!bio) PrintOpensslError();
  return bio;
}

// Reads exactly n bytes unless the chain ends or fails first; the count read.
int ReadFull(BIO* bio, unsigned char* buf, int n) {
  int got = 0;
  while (got < n) {
    int r = BIO_read(bio, buf + got, n - got);
    if (r <= 0) break;
    got += r;
  }
  return got;
}

// The cipher named "aes-<bits>-<mode>" for a key of key_len bytes, or null. A cipher
// that wants a key of another size (XTS) or a tag the output has no room for (AEAD
// modes) counts as unknown.
const EVP_CIPHER* LookUpCipher(size_t key_len, const char* mode, char* name, size_t name_size) {
  std::snprintf(name, name_size, "aes-%d-%s", static_cast<int>(key_len * 8),
                mode == nullptr ? "" : mode);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
  if (cipher == nullptr) return nullptr;
  if (static_cast<size_t>(EVP_CIPHER_key_length(cipher)) != key_len) return nullptr;
  if ((EVP_CIPHER_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0) return nullptr;
  return cipher;
}

}  // namespace

BlAES::BlAES()
    : ctx_(EVP_CIPHER_CTX_new()), _key(kDefaultPassphrase), _len(0), _result(nullptr),
      _capacity(0) {}

BlAES::~BlAES() {
  Clean_result();
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
}

void BlAES::SetKey(const secure_string& key) {
  if (key.empty()) return;
  _key = key;
}

void BlAES::Clean_result() {
  if (_result != nullptr) {
    OPENSSL_cleanse(_result, static_cast<size_t>(_capacity));
    delete[] _result;
    _result = nullptr;
  }
  _capacity = 0;
  _len = 0;
}

std::string BlAES::Encrypt(const secure_string& data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "text too long: %llu bytes",
             static_cast<unsigned long long>(data.size()));
    return "";
  }
  // Declared bottom-up so that they are freed top-down, as a whole chain would be.
  BIO_Ptr mem(BIO_new(BIO_s_mem()));
  BIO_Ptr b64(BIO_new(BIO_f_base64()));
  if (!mem || !b64) {
    PrintOpensslError();
    return "";
  }
  BIO_push(b64.get(), mem.get());

  unsigned char salt[kSaltLen];
  if (RAND_bytes(salt, kSaltLen) != 1 ||
      BIO_write(b64.get(), kSaltMarker, kSaltMarkerLen) != kSaltMarkerLen ||
      BIO_write(b64.get(), salt, kSaltLen) != kSaltLen) {
    PrintOpensslError();
    return "";
  }
  BIO_Ptr aes = Make_BIO_aes(_key, salt, 1);
  OPENSSL_cleanse(salt, sizeof(salt));
  if (!aes) return "";
  BIO_push(aes.get(), b64.get());

  const int size = static_cast<int>(data.size());
  if ((size > 0 && BIO_write(aes.get(), data.data(), size) != size) || BIO_flush(aes.get()) != 1) {
    PrintOpensslError();
    return "";
  }
  BUF_MEM* buffer = nullptr;
  BIO_get_mem_ptr(mem.get(), &buffer);
  if (buffer == nullptr || buffer->data == nullptr || buffer->length == 0) {
    PrintOpensslError();
    return "";
  }
  // The encoder ends the text with a line feed; the stored form has none.
  return std::string(buffer->data, buffer->length - 1);
}

secure_string BlAES::Decrypt(const std::string& base64_data) {
  if (base64_data.size() >= static_cast<size_t>(INT_MAX) - 1) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "text too long: %llu bytes",
             static_cast<unsigned long long>(base64_data.size()));
    return secure_string();
  }
  // The decoder wants the last line ended.
  const std::string text = base64_data + "\n";
  BIO_Ptr src(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  BIO_Ptr b64(BIO_new(BIO_f_base64()));
  if (!src || !b64) {
    PrintOpensslError();
    return secure_string();
  }
  BIO_push(b64.get(), src.get());

  unsigned char header[kSaltMarkerLen + kSaltLen];
  if (ReadFull(b64.get(), header, sizeof(header)) != static_cast<int>(sizeof(header)) ||
      std::memcmp(header, kSaltMarker, kSaltMarkerLen) != 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "no salted header in the text");
    PrintOpensslError();
    return secure_string();
  }
  BIO_Ptr aes = Make_BIO_aes(_key, header + kSaltMarkerLen, 0);
  OPENSSL_cleanse(header, sizeof(header));
  if (!aes) return secure_string();
  BIO_push(aes.get(), b64.get());

  // The plain text is always shorter than its Base64 text, so a buffer of that size
  // never fills up; reading goes on to the end so that the last block's padding is
  // checked.
  secure_string plain;
  try {
    plain.resize(text.size());
  } catch (const std::exception&) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "no memory for %llu bytes",
             static_cast<unsigned long long>(text.size()));
    return secure_string();
  }
  const int capacity = static_cast<int>(plain.size());
  int got = 0;
  int r = 0;
  while (got < capacity && (r = BIO_read(aes.get(), &plain[0] + got, capacity - got)) > 0) {
    got += r;
  }
  if (got >= capacity || r < 0 || BIO_get_cipher_status(aes.get()) != 1) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad decrypt");
    PrintOpensslError();
    return secure_string();
  }
  plain.resize(static_cast<size_t>(got));
  return plain;
}

bool BlAES::Encrypt(const unsigned char* msg, uint64_t msg_len, const char* mode) {
  Clean_result();
  if (ctx_ == nullptr) return false;
  char name[64];
  const EVP_CIPHER* cipher = LookUpCipher(_key.size(), mode, name, sizeof(name));
  if (cipher == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "EVP_get_cipherbyname failed with modename %s",
             name);
    return false;
  }
  if ((msg == nullptr && msg_len > 0) || msg_len > kMaxBinaryLen) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad message: %llu bytes",
             static_cast<unsigned long long>(msg_len));
    return false;
  }
  const int iv_len = EVP_CIPHER_iv_length(cipher);
  const uint64_t capacity = msg_len + static_cast<uint64_t>(iv_len) + 32;
  _result = new (std::nothrow) unsigned char[capacity];
  if (_result == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "create byte[%llu] failed",
             static_cast<unsigned long long>(capacity));
    return false;
  }
  _capacity = capacity;
  // A fresh IV for every message; the reader takes it from the message's front.
  if (iv_len > 0 && RAND_bytes(_result, iv_len) != 1) {
    PrintOpensslError();
    return false;
  }
  _len = iv_len;
  const unsigned char* key = reinterpret_cast<const unsigned char*>(_key.data());
  static const unsigned char kEmpty[1] = {0};
  int out = 0;
  if (EVP_EncryptInit_ex(ctx_, cipher, nullptr, key, _result) != 1 ||
      EVP_EncryptUpdate(ctx_, _result + _len, &out, msg == nullptr ? kEmpty : msg,
                        static_cast<int>(msg_len)) != 1) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "EVP_EncryptUpdate failed");
    PrintOpensslError();
    EVP_CIPHER_CTX_reset(ctx_);
    return false;
  }
  _len += out;
  bool ok = EVP_EncryptFinal_ex(ctx_, _result + _len, &out) == 1;
  if (ok) {
    _len += out;
  } else {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "EVP_EncryptFinal_ex failed");
    PrintOpensslError();
  }
  // Drops the key schedule from the context.
  EVP_CIPHER_CTX_reset(ctx_);
  return ok;
}

bool BlAES::Decrypt(const unsigned char* msg, uint64_t msg_len, const char* mode) {
  if (_key.empty()) return false;
  Clean_result();
  if (ctx_ == nullptr) return false;
  char name[64];
  const EVP_CIPHER* cipher = LookUpCipher(_key.size(), mode, name, sizeof(name));
  if (cipher == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "EVP_get_cipherbyname failed with modename %s",
             name);
    return false;
  }
  const int iv_len = EVP_CIPHER_iv_length(cipher);
  if (msg == nullptr || msg_len < static_cast<uint64_t>(iv_len) || msg_len > kMaxBinaryLen) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "decrypt error: message of %llu bytes, IV of %d",
             static_cast<unsigned long long>(msg_len), iv_len);
    return false;
  }
  const uint64_t cipher_len = msg_len - static_cast<uint64_t>(iv_len);
  // Room for one block beyond the input, as the decrypt calls may write it.
  const uint64_t capacity = cipher_len + static_cast<uint64_t>(EVP_CIPHER_block_size(cipher)) + 1;
  _result = new (std::nothrow) unsigned char[capacity];
  if (_result == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "create byte[%llu] failed",
             static_cast<unsigned long long>(capacity));
    return false;
  }
  _capacity = capacity;
  const unsigned char* key = reinterpret_cast<const unsigned char*>(_key.data());
  int out = 0;
  bool ok = EVP_DecryptInit_ex(ctx_, cipher, nullptr, key, msg) == 1 &&
            EVP_DecryptUpdate(ctx_, _result, &out, msg + iv_len, static_cast<int>(cipher_len)) == 1;
  if (ok) {
    _len = out;
    ok = EVP_DecryptFinal_ex(ctx_, _result + _len, &out) == 1;
    if (ok) _len += out;
  }
  if (!ok) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "decrypt error");
    PrintOpensslError();
  }
  EVP_CIPHER_CTX_reset(ctx_);
  return ok;
}

// SHA-512 crypt ---------------------------------------------------------------

namespace {

const char cov_2char[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof(cov_2char) == 65, "64 output characters");

}  // namespace

struct EVP_MD_CTX_destroy_t {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
typedef std::unique_ptr<EVP_MD_CTX, EVP_MD_CTX_destroy_t> Auto_EVP_MD_CTX;

namespace {

const uint64_t rounds_default = 5000;
const uint64_t rounds_min = 1000;
const uint64_t rounds_max = 999999999;
const unsigned sha512_digest_length = 64;
const size_t buf_size = 64;

// Wipes a derived byte sequence before its storage goes.
struct WipedBytes {
  explicit WipedBytes(size_t n) : size(n), bytes(new (std::nothrow) unsigned char[n == 0 ? 1 : n]) {}
  ~WipedBytes() {
    if (bytes) OPENSSL_cleanse(bytes.get(), size);
  }
  size_t size;
  std::unique_ptr<unsigned char[]> bytes;
};

bool DigestInit(EVP_MD_CTX* ctx) { return EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1; }
bool DigestAdd(EVP_MD_CTX* ctx, const void* data, size_t n) {
  return n == 0 || EVP_DigestUpdate(ctx, data, n) == 1;
}
bool DigestEnd(EVP_MD_CTX* ctx, unsigned char* out) {
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == sha512_digest_length;
}

// `from` (64 bytes) repeated to fill n bytes at `to`.
void Repeat(const unsigned char* from, unsigned char* to, size_t n) {
  for (size_t done = 0; done < n; done += sha512_digest_length) {
    std::memcpy(to + done, from, n - done < sha512_digest_length ? n - done : sha512_digest_length);
  }
}

// Three digest bytes as four characters (or the last byte as two), lowest 6 bits first.
void Append24(unsigned b2, unsigned b1, unsigned b0, int n, std::string& out) {
  unsigned w = (b2 << 16) | (b1 << 8) | b0;
  while (n-- > 0) {
    out += cov_2char[w & 0x3f];
    w >>= 6;
  }
}

}  // namespace

bool mkpasswd(const secure_string& passwd, const std::string& salt, std::string& result,
              uint64_t rounds) {
  if (salt.size() != 16) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid salt size: %llu",
             static_cast<unsigned long long>(salt.size()));
    return false;
  }
  if (rounds < rounds_min || rounds > rounds_max) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid parament: rounds = %llu",
             static_cast<unsigned long long>(rounds));
    return false;
  }
  if (passwd.empty()) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "invalid parament: passwd is empty");
    return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(passwd.data());
  const size_t plen = passwd.size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(salt.data());
  const size_t slen = salt.size();

  Auto_EVP_MD_CTX first(EVP_MD_CTX_new());
  Auto_EVP_MD_CTX second(EVP_MD_CTX_new());
  if (!first || !second) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "create EVP_MD_CTX failed");
    PrintOpensslError();
    return false;
  }
  WipedBytes a(buf_size), b(buf_size), c(buf_size), e(buf_size), f(buf_size);
  WipedBytes ps(plen), ss(slen);
  for (WipedBytes* w : {&a, &b, &c, &e, &f, &ps, &ss}) {
    if (!w->bytes) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "create byte[%llu] failed",
               static_cast<unsigned long long>(w->size));
      return false;
    }
  }

  bool ok = DigestInit(first.get()) && DigestAdd(first.get(), p, plen) &&
            DigestAdd(first.get(), s, slen);
  // B = digest(P S P).
  ok = ok && DigestInit(second.get()) && DigestAdd(second.get(), p, plen) &&
       DigestAdd(second.get(), s, slen) && DigestAdd(second.get(), p, plen) &&
       DigestEnd(second.get(), b.bytes.get());
  // B repeated to the password's length, then one B or P per bit of that length.
  size_t cnt = plen;
  for (; ok && cnt > sha512_digest_length; cnt -= sha512_digest_length) {
    ok = DigestAdd(first.get(), b.bytes.get(), sha512_digest_length);
  }
  ok = ok && DigestAdd(first.get(), b.bytes.get(), cnt);
  for (cnt = plen; ok && cnt > 0; cnt >>= 1) {
    ok = (cnt & 1) != 0 ? DigestAdd(first.get(), b.bytes.get(), sha512_digest_length)
                        : DigestAdd(first.get(), p, plen);
  }
  ok = ok && DigestEnd(first.get(), a.bytes.get());
  // PS: digest of P repeated p times, stretched to p bytes.
  ok = ok && DigestInit(second.get());
  for (cnt = 0; ok && cnt < plen; ++cnt) ok = DigestAdd(second.get(), p, plen);
  ok = ok && DigestEnd(second.get(), e.bytes.get());
  if (ok) Repeat(e.bytes.get(), ps.bytes.get(), plen);
  // SS: digest of S repeated 16 + A[0] times, stretched to the salt's length.
  ok = ok && DigestInit(second.get());
  for (cnt = 0; ok && cnt < 16u + a.bytes[0]; ++cnt) ok = DigestAdd(second.get(), s, slen);
  ok = ok && DigestEnd(second.get(), f.bytes.get());
  if (ok) Repeat(f.bytes.get(), ss.bytes.get(), slen);

  unsigned char* cur = c.bytes.get();
  if (ok) std::memcpy(cur, a.bytes.get(), sha512_digest_length);
  for (uint64_t i = 0; ok && i < rounds; ++i) {
    const bool odd = (i & 1) != 0;
    ok = DigestInit(first.get()) &&
         (odd ? DigestAdd(first.get(), ps.bytes.get(), plen)
              : DigestAdd(first.get(), cur, sha512_digest_length)) &&
         (i % 3 == 0 || DigestAdd(first.get(), ss.bytes.get(), slen)) &&
         (i % 7 == 0 || DigestAdd(first.get(), ps.bytes.get(), plen)) &&
         (odd ? DigestAdd(first.get(), cur, sha512_digest_length)
              : DigestAdd(first.get(), ps.bytes.get(), plen)) &&
         DigestEnd(first.get(), cur);
  }
  if (!ok) {
    PrintOpensslError();
    return false;
  }

  std::string out = "$6$";
  if (rounds != rounds_default) out += "rounds=" + std::to_string(rounds) + "$";
  out.append(salt);
  out += '$';
  // The byte order of the published algorithm: group k takes bytes k, k+21, k+42,
  // rotated by k modulo 3.
  for (int k = 0; k < 21; ++k) {
    const int i0 = k, i1 = k + 21, i2 = k + 42;
    switch (k % 3) {
      case 0: Append24(cur[i0], cur[i1], cur[i2], 4, out); break;
      case 1: Append24(cur[i1], cur[i2], cur[i0], 4, out); break;
      default: Append24(cur[i2], cur[i0], cur[i1], 4, out); break;
    }
  }
  Append24(0, 0, cur[63], 2, out);
  result.swap(out);
  return true;
}

}  // namespace bl
