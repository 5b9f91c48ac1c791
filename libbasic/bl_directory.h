// bl::BlDirectory: stateless path-text and directory functions. Relative paths resolve
// against the working directory; '/' is the separator (a trailing backslash counts too).
#ifndef LIBBASIC_BL_DIRECTORY_H_
#define LIBBASIC_BL_DIRECTORY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bl {

class BlDirectory {
 public:
  // Path texts only, no file-system access.
  static std::string BlAppendBackSlash(const std::string& dir_path);
  static std::string BlRemoveBackSlash(const std::string& dir_path);
  // The text before the last separator ("" when there is none): /a/b/ gives /a.
  static std::string BlGetParentPath(const std::string& path);
  // The last component: /var/log/agent.log gives agent.log.
  static std::string BlGetCurrentPath(const std::string& path);

  // True when the path (links followed) is a directory.
  static bool BlDirIsExist(const std::string& dir_path);
  // Creates the directory and every missing ancestor (mode 0750 before the umask);
  // true only when the directory exists afterwards.
  static bool BlDirCreate(const std::string& create_path);
  static bool BlDirPathIsValid(const std::string& dir_path);
  // Directory of the running executable, "" when unknown.
  static std::string BlDirGetCurrent();

  // Size and free space (superuser reserve included) of the file system holding dir_path.
  static bool BlDirGetStorageInfo(const std::string& dir_path, int64_t* total_size,
                                  int64_t* free_size);
  // Sum of the regular files below dir_path: apparent sizes, or allocated blocks * 512.
  // Symbolic links inside the tree are not followed (they count 0).
  static uint64_t DirGetSize(const std::string& dir_path, bool is_recursive, bool is_allocated);
  static uint64_t BlDirGetSize(const std::string& dir_path, bool is_recursive);
  static uint64_t BlDirGetStorageSize(const std::string& dir_path);
  // Deletes a file or a whole tree; true when nothing is left. Symbolic links (the named
  // path included) are removed as links, never followed. A tree that is or holds a mount
  // point anywhere is refused with nothing deleted, and no mount made meanwhile is
  // entered: the delete never crosses a mount point.
  static bool BlDirDelete(const std::string& directory);
  // The same, asking goes_on before each removal: once it answers false nothing more is
  // removed and the delete fails (errno ECANCELED).
  static bool BlDirDelete(const std::string& directory, const std::function<bool()>& goes_on);
  // The same for the entry `name` (one component) of the directory open at dir_fd: the
  // walk starts from that descriptor, so a link or a renamed directory on the way to it
  // cannot lead the delete elsewhere.
  static bool BlDirDeleteAt(int dir_fd, const std::string& name);
  // The same, asking goes_on as BlDirDelete does.
  static bool BlDirDeleteAt(int dir_fd, const std::string& name,
                            const std::function<bool()>& goes_on);
  // True when the directory `name` of dir_fd is no mount point and holds none anywhere
  // below it (the check BlDirDeleteAt makes before it deletes anything).
  static bool BlDirHoldsNoMountAt(int dir_fd, const std::string& name);
  // Moves like "mv -f old new" (into new when new is a directory); rename(2) first, the
  // mv program (no shell) across file systems. True only when the move happened.
  static bool BlDirMove(const std::string& old_pathname, const std::string& new_pathname);
  // The one way a directory is listed. Calls visit(name, type) for each entry of the
  // directory open at dir_fd ("." and ".." left out; type is the listing's d_type,
  // DT_UNKNOWN where the file system tells none), in listing order, until visit answers
  // false. It lists through a descriptor of its own: dir_fd stays open and unmoved. False
  // (errno set) when the directory cannot be opened or read to its end; the entries read
  // before a failed read were visited.
  using BlDirVisit = std::function<bool(const char* name, unsigned char type)>;
  static bool BlDirForEachAt(int dir_fd, const BlDirVisit& visit);
  // The same for the directory at dir_path (links on the way followed).
  static bool BlDirForEach(const std::string& dir_path, const BlDirVisit& visit);
  // One level of a directory: names (not paths) of sub-directories and of everything
  // else, appended in listing order.
  static bool BlDirGetSubDirsAndFiles(const std::string& dir_path,
                                      std::vector<std::string>* dir_names,
                                      std::vector<std::string>* file_names);
  // Names of the entries of the directory open at dir_fd that are directories themselves
  // (a link to one is not), appended in listing order; dir_fd stays open and unmoved.
  static bool BlDirGetSubDirsAt(int dir_fd, std::vector<std::string>* dir_names);
  // Full paths of all non-directory entries of a tree, a directory's own files first.
  static bool BlGetFileNameList(const std::string& dir_path, std::vector<std::string>* file_list);
  // True when the path (resolved with realpath) is itself a mount point.
  static bool BlDirIsMounted(const std::string& path);
};

}  // namespace bl

#endif  // LIBBASIC_BL_DIRECTORY_H_
