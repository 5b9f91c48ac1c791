/*
 * Converts bytes to Base64 text and back, three bytes to four characters. Encode and Decode do the
 * work on the standard alphabet; the URL-safe pair only swaps two characters after encoding or
 * before decoding. Decode gathers characters in groups of four and runs the same path whether it
 * stores bytes or only counts them.
 */
#include "bl_base64.h"

namespace bl {

const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Value of an alphabet character, or -1 for anything else (including '=').
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string BlBase64::Encode(const unsigned char* bytes_to_encode, int in_len) {
  std::string out;
  if (bytes_to_encode == nullptr || in_len <= 0) return out;
  out.reserve((static_cast<size_t>(in_len) + 2) / 3 * 4);
  int i = 0;
  for (; i + 3 <= in_len; i += 3) {
    unsigned b0 = bytes_to_encode[i], b1 = bytes_to_encode[i + 1], b2 = bytes_to_encode[i + 2];
    // Each index is six bits of the 24: "Man" (77, 97, 110) gives 19, 22, 5, 46, which is "TWFu".
    out += base64_chars[b0 >> 2];
    out += base64_chars[((b0 & 3) << 4) | (b1 >> 4)];
    out += base64_chars[((b1 & 15) << 2) | (b2 >> 6)];
    out += base64_chars[b2 & 63];
  }
  int left = in_len - i;
  if (left > 0) {
    unsigned b0 = bytes_to_encode[i];
    unsigned b1 = left == 2 ? bytes_to_encode[i + 1] : 0;
    out += base64_chars[b0 >> 2];
    out += base64_chars[((b0 & 3) << 4) | (b1 >> 4)];
    if (left == 2) out += base64_chars[(b1 & 15) << 2];
    // One byte left gives two characters and "==", two bytes give three and "=": "M" becomes
    // "TQ==".
    out.append(3 - left, '=');
  }
  return out;
}

int BlBase64::Decode(const std::string& encoded_string, unsigned char* buffer, int len) {
  const bool counting = buffer == nullptr || len <= 0;
  int written = 0;
  int values[4];
  int k = 0;
  auto emit = [&](unsigned char byte) -> bool {
    if (!counting) {
      if (written >= len) return false;
      buffer[written] = byte;
    }
    ++written;
    return true;
  };
  auto flush = [&](int n) -> bool {  // n characters in values[], n-1 bytes out
    for (int j = n; j < 4; ++j) values[j] = 0;
    unsigned char out[3] = {
        static_cast<unsigned char>((values[0] << 2) | ((values[1] >> 4) & 3)),
        static_cast<unsigned char>(((values[1] & 15) << 4) | ((values[2] >> 2) & 15)),
        static_cast<unsigned char>(((values[2] & 3) << 6) | values[3])};
    // A single leftover character holds only six bits, less than a byte, so n = 1 emits nothing.
    for (int j = 0; j < n - 1; ++j) {
      if (!emit(out[j])) return false;
    }
    return true;
  };
  for (unsigned char c : encoded_string) {
    int v = Base64Value(c);
    // A line feed ends the decoding as '=' does, so text split into lines must be joined first.
    if (v < 0) break;
    values[k++] = v;
    if (k == 4) {
      // Bytes stored before the buffer ran out stay in it, although the result is -1.
      if (!flush(4)) return -1;
      k = 0;
    }
  }
  if (k > 0 && !flush(k)) return -1;
  return written;
}

std::string BlBase64::Encode2(const unsigned char* buffer, int buffer_len) {
  std::string out = Encode(buffer, buffer_len);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// '+' and '/' pass through unchanged, so standard text is accepted here too.
int BlBase64::Decode2(const std::string& input, unsigned char* out_buffer, int buffer_len) {
  std::string copy = input;
  for (char& c : copy) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return Decode(copy, out_buffer, buffer_len);
}

}  // namespace bl
