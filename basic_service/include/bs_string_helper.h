// Small text toolbox of the bs library: printf-style formatting into a
// std::string, hex and bit-order conversion of byte strings, case mapping,
// prefix/suffix tests, splitting, blank removal and dotted file names.
// Free functions without state; safe on any number of threads.
#ifndef BS_STRING_HELPER_H
#define BS_STRING_HELPER_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

namespace bs {
namespace string_helper {

// Starting size of the buffer vsprintf formats into; longer texts take a
// second pass.
const size_t STRING_SPRINTF_INITIAL_SIZE = 128;

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', -1 for anything else.
int char2hex(char c);
// Lower-case hex digit of the low four bits.
char hex2char(unsigned char i);
// The byte with its eight bits in reverse order.
char charReverse(unsigned char c);

// 2 * size lower-case hex digits, high nibble first.
std::string binary_to_hex_string(const char* digest, size_t size);
// Bytes from size hex digits; an odd count gets an implied leading zero.
// Any non-hex character makes the whole result empty.
std::string hex_to_binary_string(const char* beg, size_t size);
// Every byte bit-reversed, byte order unchanged.
std::string binary_reverse(const char* digest, size_t size);

// printf into a string of any length; "" when the formatter itself fails.
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Byte-wise case mapping under the current locale.
std::string tolower(const std::string& s);
std::string toupper(const std::string& s);

bool startWith(const std::string& str, const std::string& prefix);
// True when str ends with prefix (the ending sought).
bool endWith(const std::string& str, const std::string& prefix);

// Pieces of full between occurrences of the whole delim text, empty pieces
// dropped; leading characters found anywhere in delim are skipped first.
// An empty delim yields full itself as the only piece.
void splitString(const std::string& full, const std::string& delim,
                 std::vector<std::string>& result);

// Copy without blanks, tabs and line feeds (carriage returns stay).
std::string removeSpace(const std::string& old_str);

// Part before / after the last '.'; both empty when s holds no '.'.
std::string FileName(const std::string& s);
std::string SuffixName(const std::string& s);

// Declared conversions that the library does not provide: each returns an
// empty text whatever it is given.
std::string utf16_to_utf8(const std::wstring& utf16);
std::wstring utf8_to_utf16(const std::string& utf8);
std::string utf8_to_gbk(const std::string& utf8);
std::string gbk_to_utf8(const std::string& gbk);

}  // namespace string_helper
}  // namespace bs

#endif  // BS_STRING_HELPER_H
