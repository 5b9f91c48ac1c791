// Fuzz target over the bounds a text must keep before a tree is built: the input is any
// text, read with bounds small enough for the fuzzer to cross. Whatever the scan lets
// through, the tree the reader then builds holds no more values, no deeper, than the
// bounds; whatever it stops, nothing is built for. Nothing may crash, hang or throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "d3odiv_json_reader.h"

namespace {

const D3ODivJson::Bounds kBounds{64, 8};

// The values a tree holds (object keys counted) and how deep its containers nest.
void Measure(const Json::Value& value, size_t level, size_t& values, size_t& depth) {
  ++values;
  if (!value.isArray() && !value.isObject()) return;
  if (level + 1 > depth) depth = level + 1;
  for (Json::Value::const_iterator it = value.begin(); it != value.end(); ++it) {
    if (value.isObject()) ++values;
    Measure(*it, level + 1, values, depth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value root("untouched");
  if (!D3ODivJson::ParseWithinBounds(text, kBounds, root)) {
    if (root != Json::Value("untouched")) abort();
    return 0;
  }
  size_t values = 0, depth = 0;
  Measure(root, 0, values, depth);
  if (values > kBounds.max_values || depth > kBounds.max_depth) abort();
  return 0;
}
