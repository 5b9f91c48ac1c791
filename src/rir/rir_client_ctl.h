// rir::bfsclientctl: the local side of backup pools that the product's rir client
// daemon mounts under "/marlowen/rir-client/". Stateless free functions: a directory
// counts as mounted exactly when the mount table says so. Results are small plain
// integers (see each function), not codes of the product's result table.
#ifndef SRC_RIR_CLIENT_CTL_H_
#define SRC_RIR_CLIENT_CTL_H_

#include <cstdint>
#include <string>

namespace rir {

// One pool mount request.
class RirCLientMountInfo {
 public:
  std::string _mount_dir;  // ends in '/'
  std::string _server_ip;
  std::string _log_dir;  // empty: the daemon gets no log options
  int32_t _server_data_port = 0;
  int32_t _log_out_level = 4;
  int32_t _server_type = 0;
};

namespace bfsclientctl {

// Mount base and the daemon's log base (a sub-directory of the mount base).
extern const char kRirMountBase[];
extern const char kRirLogBase[];
// The product's daemon that mounts a pool.
extern const char kRirClientDaemon[];

// 0 mounted, 1 not mounted, -1 empty text or unreadable mount table. Only a mount table
// entry whose directory is mount_dir itself counts (trailing '/' ignored).
int32_t IsMounted(const std::string& mount_dir);

// The pool's mount directory (mount base + pool_uuid + "_" + task_id + "/") and its log
// directory (log base + the same name + "/"), created with their bases when missing.
// Empty when it cannot be created, or when pool_uuid is not a plain name (letters,
// digits, '-', '_', '.', not starting with '.'): it becomes a directory that an unmount
// deletes.
// *made (when given) tells whether this call made the pool's directory itself.
std::string GetClientMountBasicDir(const std::string& pool_uuid, int32_t task_id,
                                   bool* made = nullptr);
std::string GetClientLogPath(const std::string& pool_uuid, int32_t task_id,
                             bool* made = nullptr);
// The directory either of them gives (log: GetClientLogPath's), made or not; empty when
// pool_uuid is not a plain name.
std::string ClientDirPath(bool log, const std::string& pool_uuid, int32_t task_id);

// Unmounts mount_dir and, with remove_dir, deletes it with its contents once it is no
// longer mounted (a request leaves its directories to its record instead). 0 done (a
// failed deletion is only logged); 2 the unmount command could not run; 3 still
// mounted, or the mount state cannot be read, or another mount lies below it (the
// directory is then kept).
int32_t Umount(const std::string& mount_dir, bool remove_dir = true);

// Starts the daemon for mount_info (after unmounting an earlier mount of the same
// directory), waits 2000 ms and looks once whether the directory is mounted. 0 mounted;
// 1 an earlier mount could not be removed; 2 the daemon could not be run, exited with a
// failure, or _server_ip is not an IPv4 or IPv6 address (nothing run); 3 not mounted
// after the wait.
int32_t MountPool(const RirCLientMountInfo& mount_info);

// Unmounts and deletes every sub-directory of the mount base left by an earlier run.
void UmountAll();

}  // namespace bfsclientctl
}  // namespace rir

#endif  // SRC_RIR_CLIENT_CTL_H_
