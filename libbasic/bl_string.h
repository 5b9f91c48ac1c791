// bl::BlString: an owning, growable, NUL-terminated byte string. Every replacement of
// the whole content goes through the virtual SetString, so a derived class sees it.
#ifndef LIBBASIC_BL_STRING_H_
#define LIBBASIC_BL_STRING_H_

#include <cstddef>
#include <string>
#include <vector>

namespace bl {

// True for every byte except 0x80..0xFE: the values tolower/toupper accept.
bool IsAlpha(char c);

class BlString {
 public:
  typedef std::vector<char> BufferType;
  static constexpr size_t npos = static_cast<size_t>(-1);

  BlString();
  BlString(const char* string);  // NOLINT: converts like a C string
  BlString(const BlString& other);
  virtual ~BlString();

  // Null means empty.
  virtual void SetString(const char* string);

  const char* GetString() const { return m_buffer.data(); }
  // Counts every byte before the final NUL, also a NUL stored inside the text.
  size_t GetLength() const { return m_buffer.size() - 1; }
  size_t GetSize() const { return m_buffer.size(); }
  bool IsEmpty() const { return GetLength() == 0; }
  bool EndsWith(char c) const;
  bool BeginsWith(char c) const;
  bool StartWith(const char* prefix) const;

  // Copies [startIndex, endIndex] (inclusive, both limited to the length) into substr.
  void GetSubstring(BlString* substr, size_t startIndex, size_t endIndex) const;
  void AppendString(const char* string);
  void AppendChar(char c);
  void QuoteSelf();
  bool IsEqualTo(const char* other) const;
  bool IsEqualTo(const BlString* other) const;
  // On entry *arrayLength is the capacity of stringArray (when given); on return the
  // number of pieces. False when a piece does not fit.
  bool Split(const char* delimiters, BlString* stringArray, size_t* arrayLength) const;
  char* Find(const char* substr);
  size_t FindChar(char c) const;
  size_t FindLast(char c) const;
  size_t FindOneOf(const char* chars) const;
  void RemoveChars(const char* badCharacters, size_t count);
  bool Remove(size_t startIndex, size_t count);
  void Truncate(size_t count);
  void ToLowerCase();
  void ToUpperCase();
  // Replaces the text by the printf-style result (no length limit). A formatting
  // error leaves the empty text.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ReplaceChar(char oldChar, char newChar);
  // Replaces old_str until it no longer occurs, searching again from the start after
  // each replacement. When new_str contains old_str that would never end, so each
  // occurrence is then replaced once, left to right. False (text unchanged) for a null
  // or empty old_str.
  bool ReplaceSubStr(const char* old_str, const char* new_str);

  BlString& operator=(const BlString& other);
  bool operator==(const BlString& other) const { return IsEqualTo(&other); }
  bool operator<(const BlString& other) const;
  BlString& operator+=(const char* string) {
    AppendString(string);
    return *this;
  }
  char operator[](int n) const { return m_buffer[n]; }
  operator const char*() const { return GetString(); }

 private:
  void ResizeBuffer(size_t size);
  static bool _ReplaceSubStr(std::string& text, const std::string& old_str,
                             const std::string& new_str);

  BufferType m_buffer;
};

}  // namespace bl

#endif  // LIBBASIC_BL_STRING_H_
