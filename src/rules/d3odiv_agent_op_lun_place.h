// A directory on a mounted LUN, worked in by descriptor: the LUN's mount directory is
// reached once (D3ODivHeldDir) and held, and every directory below it is opened beneath
// that descriptor, no link followed, no other mount entered. Whoever owns a directory
// on the LUN (a 1777 LUN lets anyone make one) may swap it for a link at any time; the
// agent never looks the path up again, so what it makes, renames and deletes stays on
// the LUN.
#ifndef SRC_D3ODIV_AGENT_OP_LUN_PLACE_H_
#define SRC_D3ODIV_AGENT_OP_LUN_PLACE_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"

struct statx;

// Whether a held directory is the top of the mount (device mount_dev, mount id mount_id)
// it should be, from its statx (nullptr: the kernel has no statx) and device. A kernel
// that does not tell mount roots or mount ids is taken at the device's word.
bool D3ODivIsMountTop(const struct statx* stx, dev_t held_dev, dev_t mount_dev,
                      uint64_t mount_id);

class D3ODivLunPlace {
 public:
  // checked: a resolved path that the LUN rules accepted (d3odiv_access::MayUseLanfreeDir
  // or MayReadLunDir). Holds the mount directory of the LUN it lies on, when that is
  // reached as D3ODivHeldDir reaches a directory and is the root of that very mount.
  // False, logged with the reason, otherwise.
  bool Open(const std::string& checked);

  // The LUN's mount directory: its descriptor and path.
  int fd() const { return _lun.fd(); }
  const std::string& root() const { return _lun.path(); }
  // checked below the mount directory ("a/b"), "" for the mount directory itself.
  const std::string& rel() const { return _rel; }

  // The directory rel (components joined by "/", "" the mount directory) opened beneath
  // the LUN; not ok with errno ELOOP (a link on the way), EXDEV (another mount) or
  // ENOENT.
  D3ODivFd OpenDir(const std::string& rel) const;

 private:
  D3ODivHeldDir _lun;
  std::string _rel;
};

// The LUN directories one request reads (backup points and the directory that holds
// them): each LUN's mount directory reached once (D3ODivLunPlace), each directory below
// it opened beneath that once and held for the rest of the request. Whatever its owner
// makes of the names afterwards, the request reads the directories it checked.
class D3ODivLunDirs {
 public:
  // checked as D3ODivLunPlace::Open takes it; its descriptor, valid while this object
  // lives, or -1 when it is not reached on its LUN without links (logged, naming it).
  int Hold(const std::string& checked);

 private:
  std::mutex _mutex;
  std::vector<std::unique_ptr<D3ODivLunPlace>> _luns;
  std::map<std::string, D3ODivFd> _dirs;
};

#endif  // SRC_D3ODIV_AGENT_OP_LUN_PLACE_H_
