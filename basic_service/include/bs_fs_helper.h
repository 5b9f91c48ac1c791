// bs::BsFsHelper: compound operations built only from the virtual operations
// of one bs::BsFileSystem, so they work the same on a local and a remote file
// system. The helper does not own the file system, which must outlive it.
#ifndef BS_FS_HELPER_H
#define BS_FS_HELPER_H

#include <cstdint>
#include <string>

#include "bs_fs.h"
#include "bs_status.h"

namespace bs {

class BsFsHelper {
 public:
  explicit BsFsHelper(BsFileSystem* fs);
  ~BsFsHelper() {}

  // path = "/dev/disk/by-id/<entry>" for the first non-directory entry whose
  // name ends with key; 11704 when none does.
  BsStatus FindDevicePathById(const std::string& key, std::string& path);
  // Runs shell before each of at most count searches (a negative count is 0),
  // sleeping 5 s after every miss; a failing command ends the search.
  BsStatus ScanAndFindDeviceById(const std::string& key, const std::string& shell, int32_t count,
                                 std::string& path);
  // "\\" when the file system reports the os type "windows", else "/".
  BsStatus GetSeparator(std::string& sep);
  // Depth first; refuses (11710) anything but directories and regular files,
  // the named path itself being a link included, so no link is ever followed,
  // and refuses (11705) listed names that could leave the tree.
  BsStatus RmDirForce(const std::string& fname);
  // Makes the missing parents from the outermost inward, then fname itself.
  BsStatus MkDirWithParent(const std::string& fname);
  // Writes buf to a temporary name and renames it onto fname.
  BsStatus TransactionWrite(const std::string& fname, const std::string& buf,
                            const std::string& temp_dir);

 private:
  BsFileSystem* _fs;
};

// True for a listed name that may be joined under its directory: not empty,
// not "." or "..", and holding neither "/" nor the given separator.
bool IsPlainEntryName(const std::string& name, const std::string& sep);

}  // namespace bs

#endif  // BS_FS_HELPER_H
