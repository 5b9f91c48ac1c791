// R3IDizOreriInterface: storage pools, volumes and the deletion of a VM with its disk
// files. Calls on pools and volumes run without libvirt_lock (see the header).
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_util.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Finds the next sibling tag; logs "<tag> not found" when there is none.
bool Find(bl::BlMarkup& xml, const char* tag) {
  if (xml.FindElem(tag)) return true;
  ZO_LOG(Error, "%s not found", tag);
  return false;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The active pools as last listed whole, and those looked up by name since: where a
// volume is looked for first, and what a listing that does not end in time falls back to.
std::mutex known_lock;
std::vector<D3ODivStoragePool> known_pools;

void KnowPool(const D3ODivStoragePool& pool) {
  std::lock_guard<std::mutex> guard(known_lock);
  for (D3ODivStoragePool& known : known_pools) {
    if (known._pool_uuid == pool._pool_uuid) {
      known = pool;
      return;
    }
  }
  known_pools.push_back(pool);
}

// Whether path is gone, asked on its storage with its bound, as a pool's directory is
// resolved: -1 when the answer did not come in time (or that storage still hangs).
int Gone(const std::string& path) {
  auto gone = std::make_shared<int>(0);
  if (!D3ODivCallOnStorageOf(path, D3ODivReplayTimeout(), gone, [path, gone] {
        struct stat st;
        *gone = lstat(path.c_str(), &st) != 0 && errno == ENOENT ? 1 : 0;
      })) {
    return -1;
  }
  return *gone;
}

// libvirt's pool walks (a listing, a lookup by path) lock every pool in turn, and wait
// for one whose storage hangs as long as it hangs.
const char kPoolWalk[] = "libvirt's storage pools";

// The <target><path> of a description whose root element is root; "" when it has none.
std::string TargetPath(const char* description, const char* root) {
  bl::BlMarkup xml;
  if (description == nullptr || !xml.SetDoc(description)) return "";
  xml.ResetPos();
  if (xml.FindElem(root) && xml.IntoElem() && xml.FindElem("target") && xml.IntoElem() &&
      xml.FindElem("path")) {
    return xml.GetData();
  }
  return "";
}

// The type of the pool description describes ("" when it cannot be read).
std::string PoolType(const char* description) {
  bl::BlMarkup xml;
  if (description == nullptr || !xml.SetDoc(description)) return "";
  xml.ResetPos();
  return xml.FindElem("pool") ? xml.GetAttrib("type") : "";
}

// Whether a pool of type keeps its volumes off this host: its volumes are no host files.
bool PoolOffHost(const std::string& type) {
  return type == "rbd" || type == "sheepdog" || type == "gluster" || type == "iscsi-direct";
}

// Whether a pool of type names each volume by its name below its target path, also while
// it is not started: files of a directory (dir, fs, netfs), /dev/<vg>/<lv> (logical),
// /dev/<partition> (disk), /dev/zvol/<pool>/<volume> (zfs).
bool PoolNamesVolumesByName(const std::string& type) {
  return D3ODivPoolTypeIsFiles(type) || type == "logical" || type == "disk" || type == "zfs";
}

// The file a volume of a pool keeping its volumes as files in dir is: "" for a name that
// is no file name there.
std::string VolumeFileIn(const std::string& dir, const std::string& volume) {
  if (dir.empty() || volume.find('/') != std::string::npos || volume == "." || volume == "..") {
    return "";
  }
  return dir + "/" + volume;
}

}  // namespace

bool D3ODivPoolTypeIsFiles(const std::string& pool_type) {
  return pool_type == "dir" || pool_type == "fs" || pool_type == "netfs";
}

std::string D3ODivVolumeTargetPath(const char* volume_xml) {
  return TargetPath(volume_xml, "volume");
}

std::string D3ODivPoolTargetPath(const char* pool_xml) { return TargetPath(pool_xml, "pool"); }

std::shared_ptr<virConnect> R3IDizOreriInterface::_SharedConnection() {
  const Use use = _Conn();
  const virConnectPtr conn = use;
  if (conn == nullptr || virConnectRef(conn) != 0) return nullptr;
  return std::shared_ptr<virConnect>(conn, [sharing = _sharing](virConnectPtr shared) {
    LibvirtCalls guard;
    D3ODivCloseConnection(shared);
  });
}

bool R3IDizOreriInterface::_Join(virConnectPtr shared) {
  if (shared == nullptr) return Init() == ZO_ERROR_SUCCESS;
  if (virConnectRef(shared) != 0) return false;
  std::lock_guard<std::mutex> use(_conn_lock);
  _libvirt_client = shared;
  return true;
}

bool R3IDizOreriInterface::_AskBounded(const std::function<void(R3IDizOreriInterface&)>& ask) {
  if (D3ODivStorageHangs(kPoolWalk)) return false;
  const std::shared_ptr<virConnect> shared = _SharedConnection();
  // Bounded on its own, the wait counts for no bounded work around it.
  D3ODivOffStorage off;
  return D3ODivRunBounded(kPoolWalk, kPoolWalk, D3ODivReplayTimeout(), nullptr, [ask, shared] {
           R3IDizOreriInterface own;
           if (own._Join(shared.get())) ask(own);
         }) == D3ODivWorkEnd::kEnded;
}

bool R3IDizOreriInterface::_ListActivePools(std::vector<D3ODivStoragePool>& pool_list) {
  virStoragePoolPtr* pools = nullptr;
  const int count = virConnectListAllStoragePools(_Conn(), &pools,
                                                  VIR_CONNECT_LIST_STORAGE_POOLS_ACTIVE);
  const std::vector<D3ODivVirPool> owned = D3ODivAdoptListed<D3ODivVirPool>(pools, count);
  if (count < 0) {
    ZO_LOG(Error, "virConnectListAllStoragePools failed: %s", D3ODivVirLastError().c_str());
    return false;
  }
  for (const D3ODivVirPool& pool : owned) {
    // A pool without a target path holds no file of the host: no path the agent reads
    // or writes is in it, and the other pools are listed without it.
    // Read once: the same description tells the target path and fills the record.
    D3ODivVirText text(virStoragePoolGetXMLDesc(pool.get(), 0));
    if (text && D3ODivPoolTargetPath(text.get()).empty()) continue;
    D3ODivStoragePool record;
    if (!text || !_ParseStoragePoolInfo(pool.get(), record, text.get())) {
      // Stopped or removed since the listing (another pool of the host): not one of
      // the active pools any more, so not a failure of the whole list.
      if (virStoragePoolIsActive(pool.get()) != 1) continue;
      ZO_LOG(Error, "ParseStoragePoolInfo return error");
      return false;
    }
    pool_list.push_back(record);
  }
  return true;
}

bool R3IDizOreriInterface::_ListedPools(std::vector<D3ODivStoragePool>& pool_list,
                                        bool last_known) {
  auto listed = std::make_shared<std::vector<D3ODivStoragePool>>();
  auto ok = std::make_shared<bool>(false);
  if (_AskBounded([listed, ok](R3IDizOreriInterface& own) {
        *ok = own._ListActivePools(*listed);
      })) {
    if (!*ok) return false;
    std::lock_guard<std::mutex> guard(known_lock);
    known_pools = *listed;
    pool_list.insert(pool_list.end(), listed->begin(), listed->end());
    return true;
  }
  ZO_LOG(Warn, "libvirt did not list the storage pools within %d s (a pool's storage hangs)%s",
         D3ODivReplayTimeout(), last_known ? ": the pools as last listed are used" : "");
  if (!last_known) return false;
  std::lock_guard<std::mutex> guard(known_lock);
  pool_list.insert(pool_list.end(), known_pools.begin(), known_pools.end());
  return true;
}

virStorageVolPtr R3IDizOreriInterface::_VolumeInPool(const std::string& pool_uuid,
                                                     const std::string& name,
                                                     const std::string& path,
                                                     std::string* description) {
  D3ODivOnStorage on;
  const Use conn = _Conn();
  if (conn == nullptr) return nullptr;
  // The volume found before on this connection: its description alone tells whether it
  // is still the one at path (libvirt finds it by its pool's and its own name).
  if (description != nullptr) {
    D3ODivVirVolume known(_KnownVolume(pool_uuid, name));
    D3ODivVirText text(known ? virStorageVolGetXMLDesc(known.get(), 0) : nullptr);
    if (text && D3ODivVolumeTargetPath(text.get()) == path) {
      *description = text.get();
      return known.release();
    }
    if (known) _KnowVolume(pool_uuid, name, nullptr);
  }
  // An inactive pool finds no volume by name: libvirt refuses the look-up.
  const D3ODivVirPool owned(_PoolHandle(conn, pool_uuid));
  virStoragePoolPtr pool = owned.get();
  if (pool == nullptr) return nullptr;
  D3ODivVirVolume volume(virStorageVolLookupByName(pool, name.c_str()));
  // libvirt adds a file made in the pool's directory by others (an external snapshot's
  // overlay, made a moment ago) only at the pool's next refresh: one refresh, one more
  // look, for a file that is there.
  struct stat st;
  if (!volume && lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) &&
      virStoragePoolRefresh(pool, 0) == 0) {
    volume.reset(virStorageVolLookupByName(pool, name.c_str()));
    if (volume)
      ZO_LOG(Info, "%s is a volume of its pool after a refresh of the pool", path.c_str());
  }
  if (!volume) return nullptr;
  // The path libvirt gives the volume must be the one asked for; its description, when
  // the caller wants it, names that path too (one call for both).
  if (description != nullptr) {
    D3ODivVirText text(virStorageVolGetXMLDesc(volume.get(), 0));
    if (!text || D3ODivVolumeTargetPath(text.get()) != path) return nullptr;
    *description = text.get();
    _KnowVolume(pool_uuid, name, volume.get());
    return volume.release();
  }
  D3ODivVirText at(virStorageVolGetPath(volume.get()));
  return at && path == at.get() ? volume.release() : nullptr;
}

virStorageVolPtr R3IDizOreriInterface::_VolumeAt(const std::string& path,
                                                 std::string* description) {
  if (_Conn() == nullptr || path.empty() || path.back() == '/') return nullptr;
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  const std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  // First in the pool whose directory holds it: libvirtd then locks that pool only.
  std::vector<D3ODivStoragePool> known;
  {
    std::lock_guard<std::mutex> guard(known_lock);
    known = known_pools;
  }
  std::unordered_set<std::string> asked;
  // The pools of pool_list whose directory holds path, each asked once; false when one
  // still hangs (nothing more is asked).
  auto ask_pools = [&](const std::vector<D3ODivStoragePool>& pool_list,
                       virStorageVolPtr* volume) {
    for (const D3ODivStoragePool& pool : pool_list) {
      if (WithoutTrailingSlash(pool._path) != dir || !asked.insert(pool._pool_uuid).second)
        continue;
      // Not asked while a restore given up on it still waits: libvirtd (or the walk
      // below) would hold this call the same way.
      if (D3ODivStorageHangs(D3ODivPoolKey(pool._pool_uuid))) {
        ZO_LOG(Error, "%s is in pool %s, which still does not answer an earlier request",
               path.c_str(), pool._pool_name.c_str());
        return false;
      }
      *volume = _VolumeInPool(pool._pool_uuid, name, path, description);
      if (*volume != nullptr) return true;
    }
    return true;
  };
  virStorageVolPtr volume = nullptr;
  if (!ask_pools(known, &volume) || volume != nullptr) return volume;
  // Else libvirt's own search (a volume named otherwise than its file, a pool not known
  // yet), which walks every pool: bounded, then looked up again on this connection by
  // its pool and name.
  auto found = std::make_shared<std::pair<std::string, std::string>>();
  if (!_AskBounded([path, found](R3IDizOreriInterface& own) {
        D3ODivVirVolume volume(virStorageVolLookupByPath(own._Conn(), path.c_str()));
        D3ODivVirPool pool(volume ? virStoragePoolLookupByVolume(volume.get()) : nullptr);
        char uuid[VIR_UUID_STRING_BUFLEN] = "";
        const char* name = volume ? virStorageVolGetName(volume.get()) : nullptr;
        if (pool && name != nullptr && virStoragePoolGetUUIDString(pool.get(), uuid) == 0) {
          *found = {uuid, name};
          // Known from now: a later look-up in its directory asks that pool alone, not
          // every pool again.
          D3ODivVirText text(virStoragePoolGetXMLDesc(pool.get(), 0));
          D3ODivStoragePool record;
          if (text && !D3ODivPoolTargetPath(text.get()).empty() &&
              own._ParseStoragePoolInfo(pool.get(), record, text.get())) {
            KnowPool(record);
          }
        }
      })) {
    ZO_LOG(Warn, "libvirt did not search its storage pools for %s within %d s (a pool's "
           "storage hangs)", path.c_str(), D3ODivReplayTimeout());
    return nullptr;
  }
  if (!found->first.empty()) return _VolumeInPool(found->first, found->second, path, description);
  // Not listed by any pool: a pool not known before may hold it in its directory
  // without having listed it yet.
  std::vector<D3ODivStoragePool> listed;
  if (_ListedPools(listed, true)) ask_pools(listed, &volume);
  return volume;
}

std::string R3IDizOreriInterface::PoolUuidOfVolume(const std::string& path) {
  if (_Conn() == nullptr || path.empty() || path.back() == '/') return "";
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::vector<D3ODivStoragePool> known;
  {
    std::lock_guard<std::mutex> guard(known_lock);
    known = known_pools;
  }
  // Each pool of the directory looks for the volume itself, once; none is asked while
  // it still hangs.
  std::unordered_set<std::string> asked;
  const auto ask = [&](const std::vector<D3ODivStoragePool>& pool_list) -> std::string {
    for (const D3ODivStoragePool& pool : pool_list) {
      if (WithoutTrailingSlash(pool._path) != dir ||
          D3ODivStorageHangs(D3ODivPoolKey(pool._pool_uuid)) ||
          !asked.insert(pool._pool_uuid).second) {
        continue;
      }
      D3ODivVirVolume volume(_VolumeInPool(pool._pool_uuid, path.substr(slash + 1), path));
      if (volume) return pool._pool_uuid;
    }
    return "";
  };
  const std::string uuid = ask(known);
  // A pool of the same directory started since the last listing (a second disk pool)
  // is known only to a fresh one; a path with nothing there (a volume still to make)
  // is worth none.
  if (!uuid.empty() || Gone(path) != 0) return uuid;
  std::vector<D3ODivStoragePool> listed;
  return _ListedPools(listed, false) ? ask(listed) : "";
}

namespace {

// Why the file of a volume may not be read as a VM's disk ("" when it may): a regular
// file that lies in its pool's directory itself (by device and inode, not reached
// through a link out of it), or a block device.
std::string VolumeFileRefused(const std::string& path, const std::string& pool_dir) {
  struct stat st;
  if (path.empty() || path[0] != '/') return "its path " + path + " is no local file";
  if (stat(path.c_str(), &st) != 0) return "cannot stat " + path + ": " + strerror(errno);
  if (S_ISBLK(st.st_mode)) return "";
  if (!S_ISREG(st.st_mode)) return path + " is neither a regular file nor a block device";
  char* real = realpath(path.c_str(), nullptr);
  std::string dir = real != nullptr ? real : "";
  free(real);
  dir = dir.substr(0, dir.rfind('/'));
  struct stat in_dir, pool;
  if (pool_dir.empty() || stat(dir.empty() ? "/" : dir.c_str(), &in_dir) != 0 ||
      stat(pool_dir.c_str(), &pool) != 0 || in_dir.st_dev != pool.st_dev ||
      in_dir.st_ino != pool.st_ino) {
    return path + " lies outside the pool's directory " + pool_dir;
  }
  return "";
}

}  // namespace

bool R3IDizOreriInterface::GetVolumeReferencePath(const std::string& pool_name,
                                                  const std::string& volume, std::string* path,
                                                  std::string* why, bool* is_block,
                                                  std::string* named, bool* names_nothing) {
  path->clear();
  if (named != nullptr) named->clear();
  if (names_nothing != nullptr) *names_nothing = false;
  if (pool_name.empty() || volume.empty()) {
    *why = "the reference names no pool or no volume";
    return false;
  }
  // The pool's own lock is held while its storage hangs: bounded as a restore's work on
  // it, the pool told by its UUID (as last known; learnt by the look-up otherwise).
  const std::string key = D3ODivPoolKey(KnownPoolUuid(pool_name));
  if (!key.empty() && D3ODivStorageHangs(key)) {
    *why = "pool " + pool_name + " still does not answer an earlier request";
    return false;
  }
  struct Found {
    std::string path;
    std::string why;
    std::string named;
    bool is_block = false;
    bool names_nothing = false;
  };
  auto found = std::make_shared<Found>();
  const std::shared_ptr<virConnect> shared = _SharedConnection();
  D3ODivOffStorage off;
  const D3ODivWorkEnd end = D3ODivRunBounded(
      key, "pool " + pool_name, D3ODivReplayTimeout(), found, [pool_name, volume, found, shared] {
        R3IDizOreriInterface own;
        if (!own._Join(shared.get())) {
          found->why = "libvirt cannot be reached";
          return;
        }
        D3ODivVirPool pool(virStoragePoolLookupByName(own._Conn(), pool_name.c_str()));
        char uuid[VIR_UUID_STRING_BUFLEN] = "";
        if (pool && virStoragePoolGetUUIDString(pool.get(), uuid) == 0) {
          D3ODivHangsAlsoAs(D3ODivPoolKey(uuid));
        }
        D3ODivVirText described(pool ? virStoragePoolGetXMLDesc(pool.get(), 0) : nullptr);
        const std::string type = PoolType(described.get());
        if (!pool || PoolOffHost(type)) {
          found->why = !pool ? "no pool " + pool_name
                             : "pool " + pool_name + " keeps its volumes off this host";
          found->names_nothing = true;
          return;
        }
        if (virStoragePoolIsActive(pool.get()) != 1) {
          found->why = "pool " + pool_name + " is not active";
          // A pool not started that names its volumes by their names keeps them all the
          // same (the files of its directory, a volume group's volumes): the one of that
          // name is what the domain would use.
          if (PoolNamesVolumesByName(type)) {
            found->named = VolumeFileIn(D3ODivPoolTargetPath(described.get()), volume);
          }
          return;
        }
        // Found by its name within that pool: the volume is that pool's.
        D3ODivVirVolume vol(virStorageVolLookupByName(pool.get(), volume.c_str()));
        D3ODivVirText at(vol ? virStorageVolGetPath(vol.get()) : nullptr);
        D3ODivVirText pool_xml(virStoragePoolGetXMLDesc(pool.get(), 0));
        if (!at) {
          // A pool gone since it was found (a transient one destroyed) holds no file.
          if (!pool_xml && !D3ODivVirPool(virStoragePoolLookupByName(own._Conn(),
                                                                     pool_name.c_str()))) {
            found->why = "no pool " + pool_name;
            found->names_nothing = true;
            return;
          }
          found->why = "pool " + pool_name + " has no such volume";
          // A pool of files lists its directory as last read: a volume made since is the
          // file of that name there.
          if (D3ODivPoolTypeIsFiles(PoolType(pool_xml.get()))) {
            found->named = VolumeFileIn(D3ODivPoolTargetPath(pool_xml.get()), volume);
          }
          return;
        }
        // The file is looked at on the storage its path leads to, links followed: given
        // up there, that storage hangs for every request, however another names the
        // file; not looked at while it still hangs from an earlier one. The look is the
        // work's last step: it ends on that storage.
        std::string file_key;
        if (D3ODivMountTable().Find(at.get(), &file_key) == D3ODivStorageFound::kHangs) {
          found->why = std::string(at.get()) + ": its storage still does not answer an "
                       "earlier request";
          return;
        }
        found->named = at.get();
        found->why = VolumeFileRefused(at.get(), pool_xml ? D3ODivPoolTargetPath(pool_xml.get())
                                                          : "");
        if (!found->why.empty()) return;
        struct stat st;
        found->is_block = stat(at.get(), &st) == 0 && S_ISBLK(st.st_mode);
        found->path = at.get();
      });
  if (end != D3ODivWorkEnd::kEnded) {
    *why = end == D3ODivWorkEnd::kThrew
               ? "the look-up in pool " + pool_name + " ended by exception"
               : "pool " + pool_name + " did not answer within " +
                     std::to_string(D3ODivReplayTimeout()) + " s";
    return false;
  }
  *path = found->path;
  *why = found->why;
  if (is_block != nullptr) *is_block = found->is_block;
  if (named != nullptr) *named = found->named;
  if (names_nothing != nullptr) *names_nothing = found->names_nothing;
  return !path->empty();
}

bool R3IDizOreriInterface::_ParseStoragePoolInfo(virStoragePoolPtr pool,
                                                 D3ODivStoragePool& storage_pool,
                                                 const char* described) {
  D3ODivVirText text(described == nullptr ? virStoragePoolGetXMLDesc(pool, 0) : nullptr);
  // No description: the pool went since it was found; the caller tells whether that
  // is a failure.
  if (described == nullptr && !text) return false;
  const std::string xml_text = described != nullptr ? described : text.get();
  bl::BlMarkup xml;
  if (!xml.SetDoc(xml_text)) {
    ZO_LOG(Error, "SetDoc failed: %s", xml_text.c_str());
    return false;
  }
  xml.ResetPos();
  if (!Find(xml, "pool")) return false;
  storage_pool._pool_type = xml.GetAttrib("type");
  xml.IntoElem();
  if (!Find(xml, "name")) return false;
  storage_pool._pool_name = xml.GetData();
  if (!xml.FindElem("uuid")) {
    ZO_LOG(Error, "uuid not found, pool = %s", storage_pool._pool_name.c_str());
    return false;
  }
  storage_pool._pool_uuid = xml.GetData();
  if (!Find(xml, "capacity")) return false;
  storage_pool._capacity = bl::BlUtil::BlStringToNum<long>(xml.GetData());
  if (!Find(xml, "allocation")) return false;
  storage_pool._allocation = bl::BlUtil::BlStringToNum<long>(xml.GetData());
  if (!Find(xml, "available")) return false;
  storage_pool._available = bl::BlUtil::BlStringToNum<long>(xml.GetData());
  if (!Find(xml, "target")) return false;
  xml.IntoElem();
  if (!Find(xml, "path")) return false;
  storage_pool._path = xml.GetData();

  virStoragePoolInfo info;
  if (virStoragePoolGetInfo(pool, &info) != 0) {
    // Removed since its description was read (another pool of the host): the caller
    // tells whether that is a failure, as for a missing description.
    virErrorPtr err = virGetLastError();
    if (err == nullptr || err->code != VIR_ERR_NO_STORAGE_POOL) {
      ZO_LOG(Error, "virStoragePoolGetInfo of pool %s failed: %s",
             storage_pool._pool_name.c_str(), D3ODivVirLastError().c_str());
    }
    return false;
  }
  storage_pool._state = info.state;
  return true;
}

bool R3IDizOreriInterface::GetStoragePoolInfoByName(const std::string& name,
                                                    D3ODivStoragePool& pool, bool refresh) {
  D3ODivOnStorage on;
  D3ODivVirPool handle(virStoragePoolLookupByName(_Conn(), name.c_str()));
  if (!handle) {
    ZO_LOG(Error, "no matching pool[%s] is found", name.c_str());
    return false;
  }
  // Without it the figures are those of the last refresh, which may date from a file
  // system that has since been freed (or filled).
  if (refresh && virStoragePoolIsActive(handle.get()) == 1 &&
      virStoragePoolRefresh(handle.get(), 0) != 0) {
    ZO_LOG(Warn, "refresh of pool %s failed: %s", name.c_str(), D3ODivVirLastError().c_str());
  }
  if (!_ParseStoragePoolInfo(handle.get(), pool)) {
    ZO_LOG(Error, "ParseStoragePoolInfo return error");
    return false;
  }
  KnowPool(pool);
  return true;
}

std::string R3IDizOreriInterface::KnownPoolUuid(const std::string& name) {
  std::lock_guard<std::mutex> guard(known_lock);
  for (const D3ODivStoragePool& known : known_pools) {
    if (known._pool_name == name) return known._pool_uuid;
  }
  return "";
}

bool R3IDizOreriInterface::KnownPoolOfDir(const std::string& dir, D3ODivStoragePool* pool) {
  std::lock_guard<std::mutex> guard(known_lock);
  for (const D3ODivStoragePool& known : known_pools) {
    if (!known._path.empty() && WithoutTrailingSlash(known._path) == dir) {
      *pool = known;
      return true;
    }
  }
  return false;
}

bool R3IDizOreriInterface::GetTargetPoolInfo(const std::string& name, D3ODivStoragePool& pool) {
  if (!GetStoragePoolInfoByName(name, pool)) return false;
  if (pool._state != VIR_STORAGE_POOL_RUNNING) {
    ZO_LOG(Error, "storage pool %s is defined but not active: start it (virsh pool-start %s) or "
           "restore into an active pool", name.c_str(), name.c_str());
    return false;
  }
  // libvirt makes each volume of a disk pool as a partition it names after the disk,
  // whatever name was asked for, and one made under a name it then refused it cannot
  // always delete again.
  if (pool._pool_type == "disk") {
    ZO_LOG(Error, "storage pool %s is a disk pool, which a restore makes no volume in: a restore "
           "as a new vm (REBUILD) goes into a dir, fs or logical pool", name.c_str());
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::GetAllActiveStoragePoolInfo(std::vector<D3ODivStoragePool>& pool_list) {
  const size_t before = pool_list.size();
  if (!_ListedPools(pool_list, true)) return false;
  if (pool_list.size() == before) {
    ZO_LOG(Error, "libvirt lists no active storage pool");
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::_BuildVolumeXmlString(const D3ODivDisk& disk,
                                                 std::string& volume_xml_string) {
  volume_xml_string.clear();
  bl::BlMarkup xml;
  xml.AddElem("volume");
  xml.IntoElem();
  xml.AddElem("name", bl::BlDirectory::BlGetCurrentPath(disk._path));
  xml.AddElem("allocation", disk._allocation);
  xml.AddAttrib("unit", "bytes");
  xml.AddElem("capacity", disk._capacity);
  xml.AddAttrib("unit", "bytes");
  xml.AddElem("target");
  xml.IntoElem();
  xml.AddElem("path", disk._path);
  // Raw is every pool's default, and the only form a block pool takes: a partition or a
  // logical volume knows no "raw" format, and refuses the volume that names it.
  if (disk._disk_type != "raw") {
    xml.AddElem("format");
    xml.AddAttrib("type", disk._disk_type);
  }
  volume_xml_string = xml.GetDoc();
  return true;
}

bool R3IDizOreriInterface::CreateVolume(const std::string& pool_uuid, const D3ODivDisk& disk,
                                        std::string* created_path, bool* name_taken,
                                        std::string* key) {
  if (name_taken != nullptr) *name_taken = false;
  if (pool_uuid.empty() || disk._path.empty() || disk._disk_type.empty()) {
    ZO_LOG(Error, "Get null pointer");
    return false;
  }
  // The volume is named after the path's last component, which must be a file name.
  const std::string name = bl::BlDirectory::BlGetCurrentPath(disk._path);
  if (disk._path.size() >= PATH_MAX || name.empty() || name == "." || name == "..") {
    ZO_LOG(Error, "invalid volume path: %s", disk._path.c_str());
    return false;
  }
  std::string volume_xml;
  _BuildVolumeXmlString(disk, volume_xml);
  D3ODivOnStorage on;
  D3ODivVirPool pool(virStoragePoolLookupByUUIDString(_Conn(), pool_uuid.c_str()));
  if (!pool) {
    ZO_LOG(Error, "virStoragePoolLookupByUUIDString return error,pool uuid = %s",
           pool_uuid.c_str());
    return false;
  }
  // libvirtd makes the file in the pool's storage, which may hang (a network file
  // system) while libvirtd still answers its probes; the connection is this request's
  // own. The caller bounds the wait.
  D3ODivVirVolume volume(virStorageVolCreateXML(pool.get(), volume_xml.c_str(), 0));
  if (!volume) {
    virErrorPtr err = virGetLastError();
    if (name_taken != nullptr && err != nullptr) {
      *name_taken = err->code == VIR_ERR_STORAGE_VOL_EXIST ||
                    (err->code == VIR_ERR_SYSTEM_ERROR && err->int1 == EEXIST);
    }
    ZO_LOG(Error, "virStorageVolCreateXML return error,volume xml = %s", volume_xml.c_str());
    ZO_LOG(Error, "libvirt: %s", D3ODivVirLastError().c_str());
    return false;
  }
  const char* made_key = virStorageVolGetKey(volume.get());
  *key = made_key != nullptr ? made_key : "";
  if (created_path != nullptr) {
    D3ODivVirText path(virStorageVolGetPath(volume.get()));
    if (!path) {
      ZO_LOG(Error, "virStorageVolGetPath return error (%s)", D3ODivVirLastError().c_str());
      virStorageVolDelete(volume.get(), 0);
      return false;
    }
    *created_path = path.get();
  }
  // The volume exists whatever the refresh says: it is handed out, so that the caller
  // records it and deletes it on failure, rather than left behind unnamed.
  if (virStoragePoolRefresh(pool.get(), 0) != 0) {
    ZO_LOG(Error, "virStoragePoolRefresh return error");
  }
  return true;
}

bool R3IDizOreriInterface::_DeleteVolume(const std::string& vol_path) {
  D3ODivOnStorage on;
  // A definition may name the volume through a link to its pool's directory.
  D3ODivVirVolume volume(_FindVolume(vol_path));
  if (!volume) {
    ZO_LOG(Error, "virStorageVolLookupByPath return error,vol path = %s", vol_path.c_str());
    return false;
  }
  D3ODivVirPool pool(virStoragePoolLookupByVolume(volume.get()));
  if (!pool) {
    ZO_LOG(Error, "virStoragePoolLookupByVolume return error");
    return false;
  }
  if (virStorageVolDelete(volume.get(), 0) != 0) {
    ZO_LOG(Error, "virStorageVolDelete of %s return error (%s)", vol_path.c_str(),
           D3ODivVirLastError().c_str());
    return false;
  }
  if (virStoragePoolRefresh(pool.get(), 0) != 0) {
    ZO_LOG(Error, "virStoragePoolRefresh return error (%s)", D3ODivVirLastError().c_str());
    return false;
  }
  ZO_LOG(Info, "Delete volume successfully,vol path = %s", vol_path.c_str());
  return true;
}

bool R3IDizOreriInterface::DeleteVolume(const std::string& vol_path) {
  return _DeleteVolume(vol_path);
}

bool R3IDizOreriInterface::RefreshPoolByVolPath(const std::string& vol_path) {
  if (vol_path.empty()) {
    ZO_LOG(Error, "Get null pointer");
    return false;
  }
  D3ODivOnStorage on;
  D3ODivVirVolume volume(_VolumeAt(vol_path));
  if (!volume) {
    ZO_LOG(Error, "virStorageVolLookupByPath return error");
    return false;
  }
  D3ODivVirPool pool(virStoragePoolLookupByVolume(volume.get()));
  if (!pool) {
    ZO_LOG(Error, "virStoragePoolLookupByVolume return error");
    return false;
  }
  if (virStoragePoolRefresh(pool.get(), 0) != 0) {
    ZO_LOG(Error, "virStoragePoolRefresh return error");
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::RefreshPool(const std::string& pool_uuid) {
  if (_Conn() == nullptr) return false;
  D3ODivOnStorage on;
  D3ODivVirPool pool(virStoragePoolLookupByUUIDString(_Conn(), pool_uuid.c_str()));
  if (!pool || virStoragePoolRefresh(pool.get(), 0) != 0) {
    ZO_LOG(Error, "refresh of pool %s failed (%s)", pool_uuid.c_str(),
           D3ODivVirLastError().c_str());
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::PoolIsActive(const std::string& pool_uuid) {
  if (_Conn() == nullptr) return false;
  D3ODivOnStorage on;
  D3ODivVirPool pool(virStoragePoolLookupByUUIDString(_Conn(), pool_uuid.c_str()));
  if (!pool || virStoragePoolIsActive(pool.get()) != 1) {
    ZO_LOG(Error, "pool %s is not there or not active (%s)", pool_uuid.c_str(),
           D3ODivVirLastError().c_str());
    return false;
  }
  return true;
}

int R3IDizOreriInterface::ActivePoolOfUuid(const std::string& pool_uuid,
                                           D3ODivStoragePool* pool) {
  if (_Conn() == nullptr) return -1;
  D3ODivOnStorage on;
  D3ODivVirPool found(virStoragePoolLookupByUUIDString(_Conn(), pool_uuid.c_str()));
  if (!found) {
    virErrorPtr err = virGetLastError();
    return err != nullptr && err->code == VIR_ERR_NO_STORAGE_POOL ? 0 : -1;
  }
  return virStoragePoolIsActive(found.get()) == 1 && _ParseStoragePoolInfo(found.get(), *pool)
             ? 1
             : -1;
}

bool R3IDizOreriInterface::RemovePoolVolume(const std::string& pool_uuid, const std::string& name,
                                            const std::string& path, const std::string& key) {
  if (_Conn() == nullptr || name.empty()) return false;
  D3ODivOnStorage on;
  D3ODivVirPool pool(virStoragePoolLookupByUUIDString(_Conn(), pool_uuid.c_str()));
  if (!pool) {
    virErrorPtr err = virGetLastError();
    if (err == nullptr || err->code != VIR_ERR_NO_STORAGE_POOL || path.empty() ||
        path[0] != '/') {
      return false;
    }
    // The pool was defined again (a new UUID): its volume is the one at the recorded
    // path, when it still bears the recorded name.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
    D3ODivVirVolume volume(_VolumeAt(path));
    D3ODivVirPool holder(volume ? virStoragePoolLookupByVolume(volume.get()) : nullptr);
    const char* volume_name = volume ? virStorageVolGetName(volume.get()) : nullptr;
    if (!holder || volume_name == nullptr || name != volume_name) return false;
    return _RemoveVolumeOfKey(volume.get(), holder.get(), key);
  }
  if (virStoragePoolIsActive(pool.get()) != 1 || virStoragePoolRefresh(pool.get(), 0) != 0) {
    return false;
  }
  D3ODivVirVolume volume(virStorageVolLookupByName(pool.get(), name.c_str()));
  if (!volume) {
    virErrorPtr err = virGetLastError();
    return err != nullptr && err->code == VIR_ERR_NO_STORAGE_VOL;
  }
  return _RemoveVolumeOfKey(volume.get(), pool.get(), key);
}

bool R3IDizOreriInterface::_RemoveVolumeOfKey(virStorageVolPtr volume, virStoragePoolPtr pool,
                                              const std::string& key) {
  const char* name = virStorageVolGetName(volume);
  const std::string shown = name != nullptr ? name : "?";
  const char* found = virStorageVolGetKey(volume);
  if (key.empty() || found == nullptr || key != found) {
    // Not the volume made (or not known to be): never removed on a guess.
    const char* pool_name = virStoragePoolGetName(pool);
    ZO_LOG(Warn, "volume %s of pool %s %s: left", shown.c_str(),
           pool_name != nullptr ? pool_name : "?",
           key.empty() ? "may be another's: the interrupted restore recorded no identity for "
                         "it; remove it if it is the restore's"
                       : "is not the volume the restore made");
    return true;
  }
  if (virStorageVolDelete(volume, 0) != 0) {
    ZO_LOG(Error, "virStorageVolDelete of %s return error (%s)", shown.c_str(),
           D3ODivVirLastError().c_str());
    return false;
  }
  virStoragePoolRefresh(pool, 0);
  char pool_uuid[VIR_UUID_STRING_BUFLEN] = "";
  virStoragePoolGetUUIDString(pool, pool_uuid);
  const char* pool_name = virStoragePoolGetName(pool);
  ZO_LOG(Info, "Delete volume successfully, pool %s (%s), name %s",
         pool_name != nullptr ? pool_name : "", pool_uuid, shown.c_str());
  return true;
}

std::string R3IDizOreriInterface::PoolLabel(const std::string& pool_uuid) {
  if (_Conn() == nullptr) return pool_uuid;
  D3ODivOnStorage on;
  D3ODivVirPool pool(virStoragePoolLookupByUUIDString(_Conn(), pool_uuid.c_str()));
  const char* name = pool ? virStoragePoolGetName(pool.get()) : nullptr;
  return name != nullptr ? std::string(name) + " (" + pool_uuid + ")" : pool_uuid;
}

int R3IDizOreriInterface::HasDomain(const std::string& vm_uuid) {
  LibvirtCalls guard;
  if (_Conn() == nullptr) return -1;
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  if (domain) return 1;
  virErrorPtr err = virGetLastError();
  return err != nullptr && (err->code == VIR_ERR_NO_DOMAIN || err->code == VIR_ERR_INVALID_ARG)
             ? 0
             : -1;
}

bool R3IDizOreriInterface::DeleteVm(const std::string& vm_uuid,
                                    const std::vector<std::string>* delete_files,
                                    bool remove_nvram) {
  ZO_LOG(Info, "delete vm, vmuuid= %s", vm_uuid.c_str());
  LibvirtCalls guard;
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  if (!domain) {
    return true;
  }
  // A shut-off VM has nothing to stop; only a running one that would not stop is worth
  // a warning.
  if (virDomainIsActive(domain.get()) != 0 && virDomainDestroy(domain.get()) != 0) {
    ZO_LOG(Warn, "shutdown vm failed, vm_uuid = %s (%s)", vm_uuid.c_str(),
           D3ODivVirLastError().c_str());
  }
  // Undefined before any file goes: libvirt refuses to undefine a domain with NVRAM
  // unless told what to do with it, and a refusal after the deletion would leave a
  // defined VM without disks. An emulated TPM's state stays as the NVRAM does: a guest
  // whose disk keys are sealed to it cannot open its disks with a blank one, and a
  // definition of the same UUID takes it up again.
  unsigned int flags = VIR_DOMAIN_UNDEFINE_MANAGED_SAVE | VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA |
                       VIR_DOMAIN_UNDEFINE_CHECKPOINTS_METADATA |
                       (remove_nvram ? VIR_DOMAIN_UNDEFINE_NVRAM : VIR_DOMAIN_UNDEFINE_KEEP_NVRAM) |
                       VIR_DOMAIN_UNDEFINE_KEEP_TPM;
  if (virDomainUndefineFlags(domain.get(), flags) != 0) {
    ZO_LOG(Error, "delete vm failed and virDomainUndefine API error, vm_uuid = %s",
           vm_uuid.c_str());
    ZO_LOG(Error, "libvirt: %s", D3ODivVirLastError().c_str());
    return false;
  }
  guard.unlock();
  for (const std::string& path : delete_files != nullptr ? *delete_files
                                                         : std::vector<std::string>()) {
    const int gone = Gone(path);
    if (gone < 0) {
      ZO_LOG(Error, "%s did not answer within %d s", path.c_str(), D3ODivReplayTimeout());
      return false;
    }
    if (gone == 1) continue;
    if (!_DeleteVolume(path)) {
      ZO_LOG(Error, "DeleteVolume return error,vol_path= %s", path.c_str());
      return false;
    }
    // A request given up meanwhile deletes no more: its record undoes what it did.
    if (!D3ODivWorkGoesOn()) return false;
  }
  ZO_LOG(Info, "delete vm successfully, vmuuid= %s", vm_uuid.c_str());
  return true;
}

bool R3IDizOreriInterface::GetVmState(const std::string& vm_uuid, int* state, int* reason) {
  LibvirtCalls guard;
  if (_Conn() == nullptr) return false;
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  return domain && virDomainGetState(domain.get(), state, reason, 0) == 0;
}

bool R3IDizOreriInterface::GetVmXml(const std::string& vm_uuid, std::string& xml_text,
                                    bool inactive) {
  LibvirtCalls guard;
  xml_text.clear();
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  const unsigned int flags = VIR_DOMAIN_XML_SECURE | (inactive ? VIR_DOMAIN_XML_INACTIVE : 0);
  D3ODivVirText text(domain ? virDomainGetXMLDesc(domain.get(), flags) : nullptr);
  if (!text) {
    ZO_LOG(Error, "virDomainGetXMLDesc return error, vm_uuid = %s", vm_uuid.c_str());
    return false;
  }
  xml_text = text.get();
  return true;
}

bool R3IDizOreriInterface::ListSnapshots(const std::string& vm_uuid,
                                         std::vector<D3ODivVmSnapshot>* snapshots) {
  LibvirtCalls guard;
  snapshots->clear();
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  virDomainSnapshotPtr* listed = nullptr;
  const int count = domain ? virDomainListAllSnapshots(domain.get(), &listed,
                                                       VIR_DOMAIN_SNAPSHOT_LIST_TOPOLOGICAL)
                           : -1;
  const std::vector<D3ODivVirSnapshot> owned =
      D3ODivAdoptListed<D3ODivVirSnapshot>(listed, count);
  if (count < 0) {
    ZO_LOG(Error, "snapshots of vm %s cannot be listed: %s", vm_uuid.c_str(),
           D3ODivVirLastError().c_str());
    return false;
  }
  for (const D3ODivVirSnapshot& snapshot : owned) {
    D3ODivVmSnapshot one;
    const char* name = virDomainSnapshotGetName(snapshot.get());
    D3ODivVirText xml(virDomainSnapshotGetXMLDesc(snapshot.get(),
                                                  VIR_DOMAIN_SNAPSHOT_XML_SECURE));
    if (name == nullptr || !xml) {
      ZO_LOG(Error, "a snapshot of vm %s cannot be read: %s", vm_uuid.c_str(),
             D3ODivVirLastError().c_str());
      return false;
    }
    one.name = name;
    one.xml = xml.get();
    one.current = virDomainSnapshotIsCurrent(snapshot.get(), 0) == 1;
    snapshots->push_back(one);
  }
  return true;
}

bool R3IDizOreriInterface::ListCheckpoints(const std::string& vm_uuid,
                                           std::vector<D3ODivVmCheckpoint>* checkpoints) {
  LibvirtCalls guard;
  checkpoints->clear();
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  virDomainCheckpointPtr* listed = nullptr;
  const int count = domain ? virDomainListAllCheckpoints(domain.get(), &listed,
                                                         VIR_DOMAIN_CHECKPOINT_LIST_TOPOLOGICAL)
                           : -1;
  const std::vector<D3ODivVirCheckpoint> owned =
      D3ODivAdoptListed<D3ODivVirCheckpoint>(listed, count);
  // A hypervisor without checkpoints holds none.
  if (count < 0 && domain && virGetLastErrorCode() == VIR_ERR_NO_SUPPORT) return true;
  if (count < 0) {
    ZO_LOG(Error, "checkpoints of vm %s cannot be listed: %s", vm_uuid.c_str(),
           D3ODivVirLastError().c_str());
    return false;
  }
  for (const D3ODivVirCheckpoint& checkpoint : owned) {
    const char* name = virDomainCheckpointGetName(checkpoint.get());
    // Without the domain it saved: redefined on the VM's own, and a record holds less.
    D3ODivVirText xml(virDomainCheckpointGetXMLDesc(
        checkpoint.get(), VIR_DOMAIN_CHECKPOINT_XML_SECURE | VIR_DOMAIN_CHECKPOINT_XML_NO_DOMAIN));
    if (name == nullptr || !xml) {
      ZO_LOG(Error, "a checkpoint of vm %s cannot be read: %s", vm_uuid.c_str(),
             D3ODivVirLastError().c_str());
      return false;
    }
    checkpoints->push_back({name, xml.get()});
  }
  return true;
}

bool R3IDizOreriInterface::RedefineCheckpoint(const std::string& vm_uuid, const std::string& xml,
                                              std::string* why) {
  LibvirtCalls guard;
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  D3ODivVirCheckpoint checkpoint(
      domain ? virDomainCheckpointCreateXML(domain.get(), xml.c_str(),
                                            VIR_DOMAIN_CHECKPOINT_CREATE_REDEFINE)
             : nullptr);
  if (!checkpoint) {
    *why = D3ODivVirLastError();
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::RedefineSnapshot(const std::string& vm_uuid, const std::string& xml,
                                            bool current, std::string* why) {
  LibvirtCalls guard;
  D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
  const unsigned int flags =
      VIR_DOMAIN_SNAPSHOT_CREATE_REDEFINE | (current ? VIR_DOMAIN_SNAPSHOT_CREATE_CURRENT : 0);
  D3ODivVirSnapshot snapshot(domain ? virDomainSnapshotCreateXML(domain.get(), xml.c_str(), flags)
                                    : nullptr);
  if (!snapshot) {
    *why = D3ODivVirLastError();
    return false;
  }
  return true;
}
