// bl::BlUtil: decimal text to integer and back, for every integer width the system uses.
#ifndef LIBBASIC_BL_UTIL_H_
#define LIBBASIC_BL_UTIL_H_

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "bl_secure_string.h"

namespace bl {

class BlUtil {
 public:
  // Shortest decimal digits, '-' for a negative value, nothing else.
  template <typename T>
  static std::string BlNumToString(T value) {
    static_assert(std::is_integral<T>::value, "integers only");
    return std::to_string(value);
  }

  // Leading white space, an optional sign, decimal digits up to the first non-digit.
  // No digits gives 0. Out of range gives the largest (smallest) value of T. For an
  // unsigned T a '-' negates modulo 2^width, so "-1" gives the largest value.
  template <typename T>
  static T BlStringToNum(const std::string& text) {
    static_assert(std::is_integral<T>::value, "integers only");
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = (text[i] == '-');
      ++i;
    }
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      unsigned digit = static_cast<unsigned>(text[i] - '0');
      if (value > (kMax - digit) / 10) {
        overflow = true;
      } else {
        value = value * 10 + digit;
      }
    }
    if (std::is_signed<T>::value) {
      typedef typename std::make_unsigned<T>::type U;
      const uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (!negative) {
        return (overflow || value > max_pos) ? std::numeric_limits<T>::max() : static_cast<T>(value);
      }
      if (overflow || value > max_pos + 1) return std::numeric_limits<T>::min();
      return static_cast<T>(static_cast<U>(0) - static_cast<U>(value));
    }
    const uint64_t max_u = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (overflow || value > max_u) return std::numeric_limits<T>::max();
    return negative ? static_cast<T>(static_cast<T>(0) - static_cast<T>(value)) : static_cast<T>(value);
  }

  // Encodings: URL, path escape, hex, UUID dashes (bl_util_encode.cpp).
  // Letters and digits stay, white space becomes '+', every other byte %XX (upper case).
  static std::string BlUrlEncode(std::string& input);
  // A backslash before every blank and colon; the text ends at its first NUL.
  static std::string BlPathEscape(const std::string& path);
  // Two hex digits per byte, high half first; "" for hex_len <= 0.
  static std::string BlHexToString(const unsigned char* hex_buffer, int hex_len, bool is_upper);
  // The text without its '-' characters.
  static std::string BlToUUID2(const std::string& uuid);
  // End of encodings.

  // The plain secret key of an S3 bucket from its stored form (bl_util_s3.cpp): Base64
  // of a 16-byte IV and AES-256-CBC cipher text under the SHA-256 of "ip:port/bucket"
  // ("ip/bucket" for port 0). Empty when it cannot be decrypted.
  static secure_string S3Decode(const std::string& secret_key, const std::string& ip, int port,
                                const std::string& bucket);
};

}  // namespace bl

#endif  // LIBBASIC_BL_UTIL_H_
