// bl::BlConfigFile: a flat key=value settings file held as a sorted map. Loads
// the whole file, answers lookups, takes changes in memory and rewrites the
// whole file in key order, keeping its mode and owner. A derived class's
// destructor calls UnInitConfig; nothing is saved automatically.
#ifndef LIBBASIC_BL_CONFIG_FILE_H_
#define LIBBASIC_BL_CONFIG_FILE_H_

#include <map>
#include <string>
#include <vector>

#include "bl_mutex.h"
#include "bl_util.h"

namespace bl {

// What UpdateConfig does: UM_READ reloads, any other value saves.
enum UpdateMethod { UM_UNKOWN = 0, UM_READ = 1, UM_WRITE = 2 };

typedef std::map<std::string, std::string> BlKVMap;

class BlConfigFile {
 public:
  BlConfigFile();
  virtual ~BlConfigFile();

  // context: null for GetDefaultPath(), else a C string path.
  bool InitConfig(void* context);
  bool UnInitConfig(void* context);
  // (Re)loads the map; false (map empty) when the file cannot be read. A key given more
  // than once keeps its first value (Repeats lists the others).
  bool InitFromConfig();
  std::string GetDefaultPath();

  static std::string LTrim(const std::string& input);
  static std::string RTrim(const std::string& input);
  static std::string Trim(const std::string& input);

  // false, with *value untouched, when the key is absent.
  bool GetValueAsString(const std::string& key, std::string* value);
  template <typename T>
  bool GetValueAsNum(const std::string& key, T* value) {
    if (value == nullptr) return false;
    BlKVMap::const_iterator it = _kv_map.find(key);
    if (it == _kv_map.end()) return false;
    *value = BlUtil::BlStringToNum<T>(it->second);
    return true;
  }
  // The keys held, in byte order.
  std::vector<std::string> Keys() const;
  // A key the file gives more than once: its first value, the one held, and a later one.
  struct Repeat {
    std::string key;
    std::string taken;
    std::string ignored;
  };
  // Each later line of a key given before, in the file's order, as last loaded.
  const std::vector<Repeat>& Repeats() const { return _repeats; }
  // In memory only; neither key nor value is trimmed.
  bool SetKeyValue(const std::string& key, const std::string& value);
  bool UpdateConfig(int updateMethod);
  // Replaces the file atomically; false, old file intact, on any failure.
  bool WriteToConfig();

 private:
  BlMutex _mutex;
  BlKVMap _kv_map;
  std::vector<Repeat> _repeats;
  std::string _config_path;
};

}  // namespace bl

#endif  // LIBBASIC_BL_CONFIG_FILE_H_
