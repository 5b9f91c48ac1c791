/*
 * Computes MD5 by hand. The constructor sets the start state and feeds the whole message to
 * init(), which hashes complete 64-byte blocks with transform() and keeps the remainder in buffer.
 * getDigest() adds the padding and the message length through the same init(), then caches the 16
 * bytes behind the finished flag. toStr() renders that cached result, so repeated calls do not
 * hash again.
 */
#include "bl_md5_string.h"

#include <cstring>

namespace {

// Round functions and the rotation of RFC 1321 section 3.4.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
// Bitwise choice steered by z: where a bit of z is 1 the result takes x, elsewhere y. F does the
// same with x as the selector.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n has to stay within 1 to 31, because shifting a 32-bit value by 32 is undefined. The steps
// below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One step of the first round. a is changed in place and the sums wrap modulo 2^32, which the
// algorithm relies on; b is added after the rotation. GG, HH and II differ only in the mixing
// function.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + I(b, c, d) + x + ac, s) + b;
}

}  // namespace

// One 0x80 byte followed by 63 zeros, since the unnamed elements are zero-initialised. getDigest()
// takes at most 64 bytes from it.
const StringMD5::byte StringMD5::PADDING[64] = {0x80};
const char StringMD5::HEX_NUMBERS[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Counters and state need their start values before init() runs, because init() reads both. The
// length comes from size(), so zero bytes inside the message are hashed too.
StringMD5::StringMD5(const std::string& message) : finished(false) {
  count[0] = count[1] = 0;
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  std::memset(buffer, 0, sizeof(buffer));
  std::memset(digest, 0, sizeof(digest));
  init(reinterpret_cast<const byte*>(message.data()), message.size());
}

const StringMD5::byte* StringMD5::getDigest() {
  if (!finished) {
    finished = true;
    bit32 old_state[4];
    bit32 old_count[2];
    // Padding passes through init(), which alters state and count. Both are saved here and written
    // back below, so they go on describing the message alone.
    std::memcpy(old_state, state, sizeof(state));
    std::memcpy(old_count, count, sizeof(count));

    byte bits[8];
    // The length is captured before the padding is fed, as init() would add the padding's own bits
    // to count.
    encode(count, bits, 8);
    bit32 index = (count[0] >> 3) & 0x3f;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes buffered, 53
    // are added: 3 + 53 + 8 = 64. With 60 buffered the length no longer fits, so 60 are added: 60
    // + 60 + 8 = 128, two blocks.
    bit32 pad_len = index < 56 ? 56 - index : 120 - index;
    init(PADDING, pad_len);
    init(bits, 8);
    encode(state, digest, 16);

    std::memcpy(state, old_state, sizeof(state));
    std::memcpy(count, old_count, sizeof(count));
    // init() clears the flag; the digest stays valid until new bytes are fed.
    finished = true;
  }
  return digest;
}

std::string StringMD5::toStr() {
  const byte* d = getDigest();
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    // The high half of each byte comes first: 0x3a becomes "3a".
    out += HEX_NUMBERS[d[i] >> 4];
    out += HEX_NUMBERS[d[i] & 0x0f];
  }
  return out;
}

// Appends bytes to the running hash; the constructor uses it for the message and getDigest() for
// padding and length.
void StringMD5::init(const byte* input, size_t length) {
  finished = false;
  // Number of bytes waiting in buffer, 0 to 63. It has to be taken from the old count, before the
  // new length is added.
  bit32 index = (count[0] >> 3) & 0x3f;
  // The bit count is 64 bits wide, low word first.
  uint64_t bits = (static_cast<uint64_t>(count[1]) << 32 | count[0]) +
                  (static_cast<uint64_t>(length) << 3);
  // The sum is split again with its carry kept: 2^29 bytes are 2^32 bits, stored as count[0] = 0
  // and count[1] = 1.
  count[0] = static_cast<bit32>(bits);
  count[1] = static_cast<bit32>(bits >> 32);

  size_t part_len = 64 - index;
  size_t i = 0;
  // Once the buffered block can be filled, it is hashed first, then whole blocks straight from
  // input. With 10 bytes waiting and 200 arriving, 54 complete the buffer, two blocks of 64
  // follow, and 18 are left over.
  if (length >= part_len) {
    std::memcpy(&buffer[index], input, part_len);
    transform(buffer);
    for (i = part_len; i + 63 < length; i += 64) transform(&input[i]);
    index = 0;
  }
  // If no block was completed, i is 0 and index still points behind the older bytes, so the new
  // ones are appended. Otherwise the rest starts at the front of buffer.
  if (length > i) std::memcpy(&buffer[index], &input[i], length - i);
}

// Mixes one 64-byte block into state. The four working values swap roles from step to step, so
// each call updates a different one.
void StringMD5::transform(const byte block[64]) {
  bit32 a = state[0], b = state[1], c = state[2], d = state[3];
  bit32 x[16];
  decode(block, x, 64);

  // First round: the sixteen words are used in their natural order.
  FF(a, b, c, d, x[0], 7, 0xd76aa478);   FF(d, a, b, c, x[1], 12, 0xe8c7b756);
  FF(c, d, a, b, x[2], 17, 0x242070db);  FF(b, c, d, a, x[3], 22, 0xc1bdceee);
  FF(a, b, c, d, x[4], 7, 0xf57c0faf);   FF(d, a, b, c, x[5], 12, 0x4787c62a);
  FF(c, d, a, b, x[6], 17, 0xa8304613);  FF(b, c, d, a, x[7], 22, 0xfd469501);
  FF(a, b, c, d, x[8], 7, 0x698098d8);   FF(d, a, b, c, x[9], 12, 0x8b44f7af);
  FF(c, d, a, b, x[10], 17, 0xffff5bb1); FF(b, c, d, a, x[11], 22, 0x895cd7be);
  FF(a, b, c, d, x[12], 7, 0x6b901122);  FF(d, a, b, c, x[13], 12, 0xfd987193);
  FF(c, d, a, b, x[14], 17, 0xa679438e); FF(b, c, d, a, x[15], 22, 0x49b40821);

  // Second round: the word index starts at 1 and advances by 5 modulo 16, giving 1, 6, 11, 0 and
  // so on.
  GG(a, b, c, d, x[1], 5, 0xf61e2562);   GG(d, a, b, c, x[6], 9, 0xc040b340);
  GG(c, d, a, b, x[11], 14, 0x265e5a51); GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  GG(a, b, c, d, x[5], 5, 0xd62f105d);   GG(d, a, b, c, x[10], 9, 0x02441453);
  GG(c, d, a, b, x[15], 14, 0xd8a1e681); GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  GG(a, b, c, d, x[9], 5, 0x21e1cde6);   GG(d, a, b, c, x[14], 9, 0xc33707d6);
  GG(c, d, a, b, x[3], 14, 0xf4d50d87);  GG(b, c, d, a, x[8], 20, 0x455a14ed);
  GG(a, b, c, d, x[13], 5, 0xa9e3e905);  GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
  GG(c, d, a, b, x[7], 14, 0x676f02d9);  GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Third round: the index starts at 5 and advances by 3 modulo 16.
  HH(a, b, c, d, x[5], 4, 0xfffa3942);   HH(d, a, b, c, x[8], 11, 0x8771f681);
  HH(c, d, a, b, x[11], 16, 0x6d9d6122); HH(b, c, d, a, x[14], 23, 0xfde5380c);
  HH(a, b, c, d, x[1], 4, 0xa4beea44);   HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
  HH(c, d, a, b, x[7], 16, 0xf6bb4b60);  HH(b, c, d, a, x[10], 23, 0xbebfbc70);
  HH(a, b, c, d, x[13], 4, 0x289b7ec6);  HH(d, a, b, c, x[0], 11, 0xeaa127fa);
  HH(c, d, a, b, x[3], 16, 0xd4ef3085);  HH(b, c, d, a, x[6], 23, 0x04881d05);
  HH(a, b, c, d, x[9], 4, 0xd9d4d039);   HH(d, a, b, c, x[12], 11, 0xe6db99e5);
  HH(c, d, a, b, x[15], 16, 0x1fa27cf8); HH(b, c, d, a, x[2], 23, 0xc4ac5665);

  // Fourth round: the index starts at 0 and advances by 7 modulo 16.
  II(a, b, c, d, x[0], 6, 0xf4292244);   II(d, a, b, c, x[7], 10, 0x432aff97);
  II(c, d, a, b, x[14], 15, 0xab9423a7); II(b, c, d, a, x[5], 21, 0xfc93a039);
  II(a, b, c, d, x[12], 6, 0x655b59c3);  II(d, a, b, c, x[3], 10, 0x8f0ccc92);
  II(c, d, a, b, x[10], 15, 0xffeff47d); II(b, c, d, a, x[1], 21, 0x85845dd1);
  II(a, b, c, d, x[8], 6, 0x6fa87e4f);   II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  II(c, d, a, b, x[6], 15, 0xa3014314);  II(b, c, d, a, x[13], 21, 0x4e0811a1);
  II(a, b, c, d, x[4], 6, 0xf7537e82);   II(d, a, b, c, x[11], 10, 0xbd3af235);
  II(c, d, a, b, x[2], 15, 0x2ad7d2bb);  II(b, c, d, a, x[9], 21, 0xeb86d391);

  // Added to the old state rather than replacing it, so that every block's result depends on the
  // blocks before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Writes words low byte first whatever the host's byte order: 0x67452301 becomes 01 23 45 67.
// length counts bytes and must be a multiple of 4.
void StringMD5::encode(const bit32* input, byte* output, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    output[j] = static_cast<byte>(input[i] & 0xff);
    output[j + 1] = static_cast<byte>((input[i] >> 8) & 0xff);
    output[j + 2] = static_cast<byte>((input[i] >> 16) & 0xff);
    output[j + 3] = static_cast<byte>((input[i] >> 24) & 0xff);
  }
}

void StringMD5::decode(const byte* input, bit32* output, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    output[i] = static_cast<bit32>(input[j]) | (static_cast<bit32>(input[j + 1]) << 8) |
                (static_cast<bit32>(input[j + 2]) << 16) |
                (static_cast<bit32>(input[j + 3]) << 24);
  }
}
