/*
 * Implements an owned byte string over a vector<char> whose last element is a NUL, so the length
 * is the vector size minus one and GetString can hand out the storage directly. Format, QuoteSelf,
 * ReplaceSubStr and assignment build new text and pass it to the virtual SetString, while
 * appending, removing, truncating and case changes edit the buffer without that call. Each edit
 * has to leave the final NUL in place. Text that travels as a C string ends at its first NUL, so
 * one stored inside by ReplaceChar cuts off what follows it.
 */
#include "bl_string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bl {

// The cast gives the same answer where plain char is unsigned: 0x80..0xFE become -128..-2 and
// fail, while 0xFF becomes -1, the value of EOF.
bool IsAlpha(char c) { return static_cast<signed char>(c) >= -1; }

BlString::BlString() : m_buffer(1, '\0') {}

BlString::BlString(const char* string) : m_buffer(1, '\0') { BlString::SetString(string); }

BlString::BlString(const BlString& other) : m_buffer(1, '\0') {
  BlString::SetString(other.GetString());
}

BlString::~BlString() {}

void BlString::SetString(const char* string) {
  if (string == nullptr) string = "";
  size_t len = std::strlen(string);
  // The copy is complete before the swap, so string may point into the current m_buffer.
  BufferType copy(string, string + len + 1);
  m_buffer.swap(copy);
}

// size includes the terminator. Shrinking overwrites the last kept byte with NUL, and size 0 still
// leaves one byte, because GetLength would wrap around on an empty vector.
void BlString::ResizeBuffer(size_t size) {
  m_buffer.resize(size, '\0');
  if (m_buffer.empty()) m_buffer.push_back('\0');
  m_buffer.back() = '\0';
}

bool BlString::EndsWith(char c) const { return !IsEmpty() && m_buffer[GetLength() - 1] == c; }

bool BlString::BeginsWith(char c) const { return !IsEmpty() && m_buffer[0] == c; }

bool BlString::StartWith(const char* prefix) const {
  if (IsEmpty() || prefix == nullptr || *prefix == '\0') return false;
  size_t plen = std::strlen(prefix);
  if (plen > GetLength()) return false;
  return std::memcmp(m_buffer.data(), prefix, plen) == 0;
}

// For "abcdef" with indices 1 and 3, start is 1 and the exclusive end 4, giving "bcd". An endIndex
// of npos means up to the end, and a start beyond the end gives empty text. The piece is copied
// first, so substr may be this object.
void BlString::GetSubstring(BlString* substr, size_t startIndex, size_t endIndex) const {
  if (substr == nullptr) return;
  size_t len = GetLength();
  size_t start = startIndex < len ? startIndex : len;
  size_t end = endIndex < len ? endIndex + 1 : len;  // exclusive
  std::string piece;
  if (end > start) piece.assign(m_buffer.data() + start, end - start);
  substr->SetString(piece.c_str());
}

void BlString::AppendString(const char* string) {
  if (string == nullptr) return;
  size_t add = std::strlen(string);
  // Inserting before end() - 1 keeps the terminator last.
  m_buffer.insert(m_buffer.end() - 1, string, string + add);
}

void BlString::AppendChar(char c) {
  if (c == '\0') return;
  m_buffer.insert(m_buffer.end() - 1, c);
}

void BlString::QuoteSelf() {
  std::string copy(GetString());
  Format("\"%s\"", copy.c_str());
}

bool BlString::IsEqualTo(const char* other) const {
  return other != nullptr && std::strcmp(GetString(), other) == 0;
}

bool BlString::IsEqualTo(const BlString* other) const {
  return other != nullptr && IsEqualTo(other->GetString());
}

// Adjacent delimiters produce empty pieces: "a,,b" split at "," gives "a", "" and "b", and "a,"
// gives "a" and "". With a null stringArray the pieces are just counted, which lets a caller size
// the array first.
bool BlString::Split(const char* delimiters, BlString* stringArray, size_t* arrayLength) const {
  if (arrayLength == nullptr) return false;
  if (IsEmpty()) {
    *arrayLength = 0;
    return true;
  }
  const char* delims = delimiters != nullptr ? delimiters : "";
  size_t capacity = stringArray != nullptr ? *arrayLength : 0;
  size_t len = GetLength();
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    bool at_end = (i == len);
    // strchr also matches the terminator of delims, so a NUL inside the text is excluded first and
    // does not split.
    if (!at_end && (m_buffer[i] == '\0' || std::strchr(delims, m_buffer[i]) == nullptr)) continue;
    if (stringArray != nullptr) {
      // On this return the earlier pieces are already stored and *arrayLength still holds the
      // capacity.
      if (count >= capacity) return false;
      std::string piece(m_buffer.data() + start, i - start);
      stringArray[count].SetString(piece.c_str());
    }
    ++count;
    start = i + 1;
  }
  *arrayLength = count;
  return true;
}

// The result points into m_buffer and becomes invalid once an edit reallocates or replaces it.
char* BlString::Find(const char* substr) {
  if (substr == nullptr) return nullptr;
  return std::strstr(m_buffer.data(), substr);
}

size_t BlString::FindChar(char c) const {
  for (size_t i = 0; i < GetLength(); ++i) {
    if (m_buffer[i] == c) return i;
  }
  return npos;
}

size_t BlString::FindLast(char c) const {
  // i stays one above the index tested, since an unsigned index could not go below 0 to end the
  // loop.
  for (size_t i = GetLength(); i > 0; --i) {
    if (m_buffer[i - 1] == c) return i - 1;
  }
  return npos;
}

size_t BlString::FindOneOf(const char* chars) const {
  if (chars == nullptr) return npos;
  for (size_t i = 0; i < GetLength(); ++i) {
    if (m_buffer[i] != '\0' && std::strchr(chars, m_buffer[i]) != nullptr) return i;
  }
  return npos;
}

void BlString::RemoveChars(const char* badCharacters, size_t count) {
  if (badCharacters == nullptr || count == 0) return;
  BufferType kept;
  kept.reserve(m_buffer.size());
  for (size_t i = 0; i < GetLength(); ++i) {
    if (std::memchr(badCharacters, m_buffer[i], count) == nullptr) kept.push_back(m_buffer[i]);
  }
  kept.push_back('\0');
  m_buffer.swap(kept);
}

bool BlString::Remove(size_t startIndex, size_t count) {
  size_t len = GetLength();
  // Comparing with len - startIndex avoids the overflow that startIndex + count could have.
  if (startIndex > len || count > len - startIndex) return false;
  m_buffer.erase(m_buffer.begin() + startIndex, m_buffer.begin() + startIndex + count);
  return true;
}

// Drops count characters from the end: "abcdef" with 2 resizes to 5 bytes, leaving "abcd" and the
// NUL.
void BlString::Truncate(size_t count) {
  size_t len = GetLength();
  ResizeBuffer((count >= len ? 0 : len - count) + 1);
}

void BlString::ToLowerCase() {
  for (size_t i = 0; i < GetLength(); ++i) {
    if (IsAlpha(m_buffer[i])) m_buffer[i] = static_cast<char>(std::tolower(m_buffer[i]));
  }
}

void BlString::ToUpperCase() {
  for (size_t i = 0; i < GetLength(); ++i) {
    if (IsAlpha(m_buffer[i])) m_buffer[i] = static_cast<char>(std::toupper(m_buffer[i]));
  }
}

void BlString::Format(const char* format, ...) {
  if (format == nullptr) {
    SetString("");
    return;
  }
  char scratch[1024] = {0};
  va_list args;
  va_start(args, format);
  // This pass measures: vsnprintf returns the full length even when scratch is too small.
  int len = std::vsnprintf(scratch, sizeof(scratch), format, args);
  va_end(args);
  if (len < 0) {
    SetString("");
    return;
  }
  BufferType result(static_cast<size_t>(len) + 1, '\0');
  // The first pass used up args, so the list is started again for the second.
  va_start(args, format);
  std::vsnprintf(result.data(), result.size(), format, args);
  va_end(args);
  // Through SetString so a derived class sees the replacement.
  SetString(result.data());
}

void BlString::ReplaceChar(char oldChar, char newChar) {
  for (size_t i = 0; i < GetLength(); ++i) {
    if (m_buffer[i] == oldChar) m_buffer[i] = newChar;
  }
}

bool BlString::_ReplaceSubStr(std::string& text, const std::string& old_str,
                              const std::string& new_str) {
  if (old_str.empty()) return false;
  if (new_str.find(old_str) != std::string::npos) {
    // Restarting from the beginning would find the replacement itself again.
    std::string out;
    // from marks the end of the last match in text; replacing "." by ".." in "a.b" copies "a",
    // adds ".." and then appends "b".
    size_t from = 0;
    for (size_t pos = text.find(old_str); pos != std::string::npos;
         pos = text.find(old_str, from)) {
      out.append(text, from, pos - from);
      out += new_str;
      from = pos + old_str.size();
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
    return true;
  }
  // Each search restarts at 0, so matches formed by a replacement count too: "aaaa" with "aa" to
  // "a" becomes "aaa", "aa", then "a".
  for (size_t pos = text.find(old_str); pos != std::string::npos; pos = text.find(old_str)) {
    text.replace(pos, old_str.size(), new_str);
  }
  return true;
}

// True does not mean that something changed: text without old_str is set again as it was.
bool BlString::ReplaceSubStr(const char* old_str, const char* new_str) {
  if (old_str == nullptr || *old_str == '\0') return false;
  std::string text(GetString());
  if (!_ReplaceSubStr(text, old_str, new_str != nullptr ? new_str : "")) return false;
  SetString(text.c_str());
  return true;
}

BlString& BlString::operator=(const BlString& other) {
  if (this != &other) SetString(other.GetString());
  return *this;
}

bool BlString::operator<(const BlString& other) const {
  return std::strcmp(GetString(), other.GetString()) < 0;
}

}  // namespace bl
