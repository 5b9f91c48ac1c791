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

// 0 mounted, 1 not mounted, -1 empty text or unreadable mount table. A mount table
// entry whose directory contains the last component of mount_dir anywhere counts.
int32_t IsMounted(const std::string& mount_dir);

// Unmounts mount_dir and deletes it with its contents once it is no longer mounted.
// 0 done (a failed deletion is only logged); 2 the unmount command could not run;
// 3 still mounted, or the mount state cannot be read (the directory is then kept).
int32_t Umount(const std::string& mount_dir);

// Unmounts and deletes every sub-directory of the mount base left by an earlier run.
void UmountAll();

}  // namespace bfsclientctl
}  // namespace rir

#endif  // SRC_RIR_CLIENT_CTL_H_
