// Base64 of byte buffers: the standard alphabet with '=' padding and the
// URL-safe variant ('-' and '_' in place of '+' and '/'). Stateless; encoded
// text is always a single line.
#ifndef LIBBASIC_BL_BASE64_H_
#define LIBBASIC_BL_BASE64_H_

#include <string>

namespace bl {

extern const std::string base64_chars;

class BlBase64 {
 public:
  // A negative in_len gives "" and reads nothing.
  static std::string Encode(const unsigned char* bytes_to_encode, int in_len);
  static std::string Encode(const char* bytes_to_encode, int in_len) {
    return Encode(reinterpret_cast<const unsigned char*>(bytes_to_encode), in_len);
  }

  // Decodes up to the first '=' or non-alphabet character. With a null buffer
  // or len <= 0 nothing is written and the decoded size is returned; otherwise
  // the number of bytes written, or -1 when they do not fit in len bytes.
  static int Decode(const std::string& encoded_string, unsigned char* buffer, int len);

  static std::string Encode2(const unsigned char* buffer, int buffer_len);
  static std::string Encode2(const char* buffer, int buffer_len) {
    return Encode2(reinterpret_cast<const unsigned char*>(buffer), buffer_len);
  }
  static int Decode2(const std::string& input, unsigned char* out_buffer, int buffer_len);
};

}  // namespace bl

#endif  // LIBBASIC_BL_BASE64_H_
