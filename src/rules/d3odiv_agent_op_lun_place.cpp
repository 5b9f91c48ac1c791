// A directory on a mounted LUN, worked in by descriptor (see the header).
#include "d3odiv_agent_op_lun_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "d3odiv_agent_op_access.h"
#include "zo_log.h"

bool D3ODivIsMountTop(const struct statx* stx, dev_t held_dev, dev_t mount_dev,
                      uint64_t mount_id) {
  if (held_dev != mount_dev) return false;
  if (stx == nullptr) return true;
  // Older kernels leave the attribute out of the mask, or give no mount id.
  const bool root_told = (stx->stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  if (root_told && (stx->stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) return false;
  return (stx->stx_mask & STATX_MNT_ID) == 0 || stx->stx_mnt_id == mount_id;
}

bool D3ODivLunPlace::Open(const std::string& checked) {
  _rel.clear();
  d3odiv_access::MountEntry mount;
  d3odiv_access::MountEntry root;
  if (!d3odiv_access::FindMount(d3odiv_access::ReadMountTable(), checked, &mount, &root)) {
    ZO_LOG(Error, "directory %s: no mount holds it", checked.c_str());
    return false;
  }
  const std::string& top = mount.mount_point;
  if (checked != top && checked.compare(0, top.size() + 1, top + "/") != 0) {
    ZO_LOG(Error, "directory %s: not below its mount %s", checked.c_str(), top.c_str());
    return false;
  }
  std::string why;
  if (!_lun.Open(top, &why)) {
    ZO_LOG(Error, "directory %s refused: the LUN's mount directory is not reached safely: %s",
           checked.c_str(), why.c_str());
    return false;
  }
  // What is held must be the top of that very mount, not a directory put in its way.
  struct statx stx;
  const int told = statx(_lun.fd(), "", AT_EMPTY_PATH, STATX_MNT_ID, &stx);
  if (told != 0 && errno != ENOSYS) {
    ZO_LOG(Error, "directory %s refused: statx of %s failed, errno=%d", checked.c_str(),
           top.c_str(), errno);
    _lun = D3ODivHeldDir();
    return false;
  }
  if (!D3ODivIsMountTop(told == 0 ? &stx : nullptr, _lun.status().st_dev,
                        makedev(mount.major, mount.minor), mount.id)) {
    ZO_LOG(Error, "directory %s refused: %s is no longer the LUN's mount", checked.c_str(),
           top.c_str());
    _lun = D3ODivHeldDir();
    return false;
  }
  _rel = checked == top ? std::string() : checked.substr(top == "/" ? 1 : top.size() + 1);
  return true;
}

D3ODivFd D3ODivLunPlace::OpenDir(const std::string& rel) const {
  return D3ODivFd(D3ODivOpenBeneath(_lun.fd(), rel, O_RDONLY | O_DIRECTORY));
}

namespace {

// *rel: path below root ("" for root itself); false when path is not below it.
bool Below(const std::string& root, const std::string& path, std::string* rel) {
  if (path == root) {
    rel->clear();
    return true;
  }
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  *rel = path.substr(prefix.size());
  return true;
}

}  // namespace

int D3ODivLunDirs::Hold(const std::string& checked) {
  std::lock_guard<std::mutex> lock(_mutex);
  const auto held = _dirs.find(checked);
  if (held != _dirs.end()) return held->second.get();
  // Below the deepest LUN held already; another mount on the way (EXDEV) is a LUN of
  // its own, reached from "/" as the first one was.
  const D3ODivLunPlace* lun = nullptr;
  std::string rel;
  for (const std::unique_ptr<D3ODivLunPlace>& place : _luns) {
    std::string below;
    if (Below(place->root(), checked, &below) &&
        (lun == nullptr || place->root().size() > lun->root().size())) {
      lun = place.get();
      rel = below;
    }
  }
  D3ODivFd dir;
  if (lun != nullptr) dir = lun->OpenDir(rel);
  if (lun == nullptr || (!dir.ok() && errno == EXDEV)) {
    std::unique_ptr<D3ODivLunPlace> place(new D3ODivLunPlace());
    if (!place->Open(checked)) return -1;
    rel = place->rel();
    dir = place->OpenDir(rel);
    lun = place.get();
    _luns.push_back(std::move(place));
  }
  if (!dir.ok()) {
    const int error = errno;
    ZO_LOG(Error, "directory %s refused: it is not reached below the LUN's mount directory %s "
           "without links, errno=%d", checked.c_str(), lun->root().c_str(), error);
    return -1;
  }
  const int fd = dir.get();
  _dirs.emplace(checked, std::move(dir));
  return fd;
}
