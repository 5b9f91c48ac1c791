// Checked reading of a control-message body received from the wire.
//
// jsoncpp's conversions throw on a value of the wrong type and its reader
// throws on very deep nesting; no exception may end the agent. These functions
// test the type and range first and answer false instead: the caller refuses
// the message. Otherwise they give what jsoncpp's own conversion gives: a
// missing key or null reads as "", 0 or false; a number reads as text in its
// decimal form; true/false read as 1/0; a fraction is cut toward zero when it
// lies in the integer's range. Every output is written only on success.
#ifndef COMMON_D3ODIV_JSON_READER_H_
#define COMMON_D3ODIV_JSON_READER_H_

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace D3ODivJson {

// Texts of the agent's own tools (qemu-img's output) nest at most this deep.
constexpr unsigned kTextDepthLimit = 1000;

// Parses a text with the reader every JSON text goes through (ReaderSettings): comments
// allowed and dropped, any top-level value, what follows it unread. False when it is not
// JSON or nests kTextDepthLimit levels or more; root is written only on success.
bool ParseText(const std::string& text, Json::Value& root);

// The reader's settings, pinned (not the library's defaults): the scan of WithinBounds
// counts what the reader builds only while they hold.
Json::Value ReaderSettings();

// What a text may hold before a tree is built for it. A value is whatever the tree keeps
// a node for: an object, an array, a text, a number, a flag or null; an object's keys
// count as values too. Depth is how many objects and arrays enclose one another.
struct Bounds {
  size_t max_values;
  size_t max_depth;
};

// Whether text holds at most bounds.max_values values nested at most bounds.max_depth
// deep, counted token by token as the reader reads them, without building anything. A
// text the reader refuses may count more than it holds, never less.
bool WithinBounds(const std::string& text, const Bounds& bounds);

// Parses a request body as ParseText does once WithinBounds has let it through. False when
// it is beyond the bounds or not JSON; root is written only on success. Bounds must keep
// the depth well within the stack.
bool ParseWithinBounds(const std::string& text, const Bounds& bounds, Json::Value& root);

// The member `key` of `object`; a null object or a missing key give null.
// False when `object` is neither an object nor null.
bool Member(const Json::Value& object, const char* key, const Json::Value*& member);

bool ToString(const Json::Value& value, std::string& out);
bool ToInt(const Json::Value& value, int& out);
bool ToInt64(const Json::Value& value, int64_t& out);
bool ToUInt64(const Json::Value& value, uint64_t& out);
bool ToBool(const Json::Value& value, bool& out);

// Member lookup and conversion in one step.
bool GetString(const Json::Value& object, const char* key, std::string& out);
bool GetInt(const Json::Value& object, const char* key, int& out);
bool GetInt64(const Json::Value& object, const char* key, int64_t& out);
bool GetUInt64(const Json::Value& object, const char* key, uint64_t& out);
bool GetBool(const Json::Value& object, const char* key, bool& out);

// The elements of a list value. Null, text, numbers and flags hold none.
// By index an object is refused; by iteration it gives its members' values in
// ascending byte order of their names.
enum class ListRead { kByIndex, kByIteration };
bool Elements(const Json::Value& list, ListRead how, std::vector<const Json::Value*>& elements);

// Each element of the list under `key` converted to text and inserted at the
// end of `out` (a vector or a set), in list order.
template <typename Container>
bool GetStrings(const Json::Value& object, const char* key, ListRead how, Container& out) {
  const Json::Value* list = nullptr;
  std::vector<const Json::Value*> elements;
  if (!Member(object, key, list) || !Elements(*list, how, elements)) {
    return false;
  }
  for (const Json::Value* element : elements) {
    std::string text;
    if (!ToString(*element, text)) {
      return false;
    }
    out.insert(out.end(), text);
  }
  return true;
}

}  // namespace D3ODivJson

#endif  // COMMON_D3ODIV_JSON_READER_H_
