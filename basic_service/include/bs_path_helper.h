// bs::path_helper: path text only, no file-system access. Any length.
#ifndef BS_PATH_HELPER_H
#define BS_PATH_HELPER_H

#include <string>

namespace bs {
namespace path_helper {

// path1 and path2 joined with exactly one separator where both are non-empty;
// only sep's first character is compared, the whole of sep is inserted.
std::string CombinePath(const std::string& path1, const std::string& path2, const std::string& sep);
// The POSIX basename / dirname of fname; both split at "/" whatever sep says.
std::string BaseName(const std::string& fname, const std::string& sep);
std::string BaseDir(const std::string& fname, const std::string& sep);
// Rewriting a path to one separator is not provided: "" for every input.
std::string FormartPath(const std::string& path, const std::string& sep);

}  // namespace path_helper
}  // namespace bs

#endif  // BS_PATH_HELPER_H
