// R3IDizOreriInterface: the agent's only user of libvirt. One object per request owns
// that request's connection to "qemu:///system" for the request alone. Its destructor
// closes it, or, when the request ended cleanly (not released, no work still sharing
// it, the connection alive), keeps it idle for a later request's Init (a few at most):
// a request then opens none on its road.
//
// libvirt calls run under the process-wide libvirt_lock, so at most one of the whole
// process runs at a time. The lock is held around libvirt calls only: never while a
// file is opened, read or looked at, a program runs, or an open of a connection waits
// for libvirtd. The chain walk takes it around each of its libvirt steps; every other
// public operation holds it for its whole run but for such a file step, and its private
// helpers run under it. Each operation releases every libvirt handle it gets. Within
// bounded work, the wait for the lock and the calls under it stand the deadline still
// (D3ODivOffStorage): the connection's probes bound them.
//
// Calls on storage pools and volumes run without it: libvirtd holds a pool's own lock
// while it works on the pool's storage (makes, deletes a volume, refreshes the pool),
// for as long as a network file system hangs it, and every call that finds that pool
// waits as long. Each counts as a call on storage (D3ODivOnStorage: a bounded restore
// gives up at its deadline, the call's result standing for its work); calls that walk
// every pool (a listing, a lookup by path) are asked in a thread of their own with a
// deadline, on a reference of the request's connection that outlives it (_AskBounded), and
// a volume is looked for first in the pool whose directory holds it, which locks that pool
// only.
#ifndef SRC_D3ODIV_AGENT_INTERFACE_H_
#define SRC_D3ODIV_AGENT_INTERFACE_H_

#include <libvirt/libvirt.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// ---- Disks, backing chains and domain XML export (d3odiv_agent_interface_disk.cpp) ----
#include <unordered_set>
#include <utility>
#include <vector>

#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_common.h"
// ---- end of disks and backing chains ----

// ---- Storage pools, volumes and VM deletion (d3odiv_agent_interface_pool.cpp) ----
// One libvirt storage pool as its XML and state describe it. The numbers carry no
// defined value until a parse writes them.
class D3ODivStoragePool {
 public:
  std::string _pool_name;
  std::string _pool_uuid;
  std::string _pool_type;  // dir, fs, logical, ...
  int64_t _capacity;
  int64_t _allocation;
  int64_t _available;
  std::string _path;  // target path: the directory or device holding the volumes
  int32_t _state;     // virStoragePoolState
};
// ---- end of storage pools ----

// Owns a domain handle (the other owners of libvirt handles follow the class).
struct D3ODivVirDomainFree {
  void operator()(virDomainPtr domain) const { virDomainFree(domain); }
};
typedef std::unique_ptr<virDomain, D3ODivVirDomainFree> D3ODivVirDomain;

struct D3ODivVirSnapshotFree {
  void operator()(virDomainSnapshotPtr snapshot) const { virDomainSnapshotFree(snapshot); }
};
typedef std::unique_ptr<virDomainSnapshot, D3ODivVirSnapshotFree> D3ODivVirSnapshot;

struct D3ODivVirCheckpointFree {
  void operator()(virDomainCheckpointPtr checkpoint) const { virDomainCheckpointFree(checkpoint); }
};
typedef std::unique_ptr<virDomainCheckpoint, D3ODivVirCheckpointFree> D3ODivVirCheckpoint;

// A domain's snapshot as libvirt holds its metadata.
struct D3ODivVmSnapshot {
  std::string name;
  std::string xml;  // secure
  bool current = false;
};

// A domain's checkpoint as libvirt holds it: the bitmaps of its disks' images that
// track what changed since.
struct D3ODivVmCheckpoint {
  std::string name;
  std::string xml;  // secure, without the domain it saved
};

// Domains, pools and volumes looked up on one connection, kept with it (also while it
// waits idle for the next request), so that a later look-up of the same asks libvirt
// nothing. A domain's and a pool's handle are resolved by their UUID, a volume's by its
// pool's and its own name: one found stale (the volume gone) is looked up again.
struct D3ODivLibvirtHandles {
  std::map<std::string, virDomainPtr> domains;  // by the UUID as a request spelled it
  std::map<std::string, virStoragePoolPtr> pools;  // by pool UUID
  std::map<std::string, virStorageVolPtr> volumes;  // by pool UUID, "/", volume name
  // Frees every handle (their references would keep the connection open).
  void Drop();
};

// File path -> format, as a domain's <backingStore> elements declare them.
typedef std::map<std::string, std::string> D3ODivDeclaredFormats;

// A disk of type 'volume': the pool and volume its <source> names, and its target.
struct D3ODivVolumeReference {
  std::string pool;
  std::string volume;
  std::string target;
};

class R3IDizOreriInterface {
 public:
  R3IDizOreriInterface() = default;
  ~R3IDizOreriInterface();

  // Connection and domains.
  // 0, or 1813 (ZO_ERROR_CONNECT_TO_HOST_FAILED) when the connection cannot be opened;
  // that failure is logged unless log_failure is false.
  int Init(bool log_failure = true);
  // True when the connection was open and is no more: libvirtd stopped, or left its
  // probes unanswered (frozen) and the connection was closed.
  bool ConnectionLost();
  // Closes the connection once no call on it runs (at once when none does), so that work
  // its request gave up holds no connection to libvirtd while it waits on storage; every
  // later call fails as on a connection lost. Safe from another thread than the one
  // that makes the calls.
  void Release();
  // Defines (does not start) a persistent domain from a complete domain XML text.
  bool CreateVm(const std::string& vm_xml_string);
  // True when a domain of exactly that name exists.
  bool CheckSameName(std::string new_name);
  // Stops a running domain hard, then starts it; true when it was started.
  bool RebootVm(const std::string& vm_uuid);
  // Brings the domain to run without restarting it: a paused one resumed, a shut-off one
  // started; true when it runs then. With definition (a complete domain XML of the same
  // UUID and name), a shut-off one runs that definition, its persistent one kept.
  bool RunVm(const std::string& vm_uuid, const std::string& definition = "");
  // Stops the domain hard when it runs; true when it is shut off then (or not defined).
  bool StopVm(const std::string& vm_uuid);
  // libvirt's own UUID string of the domain that vm_uuid finds, in whatever form
  // libvirt's lookup takes it; false when none is found.
  bool GetDomainUuid(const std::string& vm_uuid, std::string& canonical);
  // The secure XML of the first domain libvirt lists, "" when there is none.
  bool GetDefaultVmConfigXml(std::string& new_vm_xml);
  // The metadata element of namespace uri in the stored definition of every domain
  // that has one, by domain UUID; false when the domains cannot be listed.
  bool GetDomainMetadata(const std::string& uri,
                         std::vector<std::pair<std::string, std::string>>& found);
  // The UUID of every domain libvirt knows, in libvirt's own form; false when they
  // cannot be listed.
  bool ListDomainUuids(std::unordered_set<std::string>& uuids);
  // The security driver libvirt confines qemu with ("" when none: qemu runs
  // unconfined); false when libvirt cannot say.
  bool GetSecurityModel(std::string& model);

 private:
  class LibvirtCalls;

  // Every domain libvirt lists with flags, each handle owned; false (logged) when they
  // cannot be listed. Runs under libvirt_lock, held by the caller.
  bool _ListAllDomains(unsigned flags, std::vector<D3ODivVirDomain>& domains);
  // The definition (VIR_DOMAIN_XML_SECURE | flags) of the listed domain of uuid into
  // *xml, "" when that domain is gone; false (logged) when it is still there and cannot
  // be read, after a few reads. Runs under libvirt_lock, held by the caller through held,
  // and lets it go while it waits between reads.
  bool _ReadOtherDefinition(LibvirtCalls& held, virDomainPtr listed, const char* uuid,
                            unsigned flags, std::string* xml);

 public:

 private:
  R3IDizOreriInterface(const R3IDizOreriInterface&);
  R3IDizOreriInterface& operator=(const R3IDizOreriInterface&);

  static std::mutex libvirt_lock;

  // libvirt_lock held: the wait for it and the calls made under it are libvirt's time
  // (its connection's probes bound them), not a storage's (D3ODivOffStorage).
  class LibvirtCalls {
   public:
    LibvirtCalls() : _off(std::in_place), _lock(libvirt_lock) {}
    void unlock() {
      _lock.unlock();
      _off.reset();
    }
    void lock() {
      _off.emplace();
      _lock.lock();
    }

   private:
    std::optional<D3ODivOffStorage> _off;
    std::unique_lock<std::mutex> _lock;
  };

  // The connection for one call: counted as in use until the end of the full
  // expression that makes the call (a temporary), so that Release never closes it
  // under a call. Null once released or never opened.
  class Use {
   public:
    explicit Use(R3IDizOreriInterface* intf);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    operator virConnectPtr() const { return _conn; }

   private:
    R3IDizOreriInterface* _intf;
    virConnectPtr _conn;
  };
  Use _Conn() { return Use(this); }

  std::mutex _conn_lock;  // guards the three below
  virConnectPtr _libvirt_client = nullptr;
  int _calls = 0;
  bool _released = false;
  // Set by Init: the connection is this object's own (what was looked up on it is
  // dropped when it closes it), and may serve a later request once this one ended
  // cleanly.
  bool _reusable = false;
  // One more owner for every reference bounded work holds (_SharedConnection): a
  // connection still shared when this object goes is not handed on.
  std::shared_ptr<int> _sharing = std::make_shared<int>(0);

  // The pool of that UUID on this connection (looked up once; a reference of the
  // caller's own); null when libvirt knows none. conn: a use of this object's connection.
  virStoragePoolPtr _PoolHandle(const Use& conn, const std::string& pool_uuid);
  // The volume of that name in the pool of that UUID as found before on this connection
  // (a reference of the caller's own), null when none was; _KnowVolume remembers found
  // (a reference of its own) in place of what was, null forgetting it. Remembered only
  // while the connection's owner keeps it (also on a reference bounded work shares).
  virStorageVolPtr _KnownVolume(const std::string& pool_uuid, const std::string& name);
  void _KnowVolume(const std::string& pool_uuid, const std::string& name,
                   virStorageVolPtr found);
  // The same for a domain, by the UUID as spelled.
  virDomainPtr _KnownDomain(const std::string& uuid);
  void _KnowDomain(const std::string& uuid, virDomainPtr found);
  // Closes conn, or keeps it for a later request when this object may hand it on.
  void _CloseOrKeep(virConnectPtr conn, bool keep);

  // ---- Disks, backing chains and domain XML export (d3odiv_agent_interface_disk.cpp) ----
 public:
  // Appends one chain per selected disk (device "disk" only; an empty set selects all) in
  // domain XML order, each top file first and base file last. external_snapshot leaves
  // out the overlay the domain XML names; is_fullBackup false keeps only the newest
  // remaining file. A qemu-img query that fails fails the whole call. With definition,
  // the domain XML the disks were read from is kept there (its one read).
  bool GetDisksAndBackingChain(const std::string& vm_uuid,
                               const std::unordered_set<std::string>& backupDisks,
                               D3ODivDiskChainList& disks_backing_chain, bool external_snapshot,
                               bool is_fullBackup, std::string* definition = nullptr);
  // _GetDiskBackingStore for one image outside any chain walk, with no format declared
  // for its backing file; takes no lock (it asks libvirt nothing).
  int GetDiskBackingStore(const std::string& disk_path, const std::string& format,
                          D3ODivDisk& backing_store) {
    return _GetDiskBackingStore(disk_path, format, D3ODivDeclaredFormats(), backing_store);
  }
  // The same with the agent's header reader first, for an image no request vouches for
  // (another domain's): raw and qcow2 are read by it alone, vdi and vpc (no backing file)
  // by their magic, qed and vmdk (and a qcow2 the reader refuses, such as one with an
  // external data file) by qemu-img only once their magic shows the declared format. -2 when
  // none of these reads it (another format, a header it refuses, the
  // wrong magic, no regular file or block device), *why saying why.
  // Asks libvirt nothing and uses no member: safe from work that outlives the request.
  static int ReadDiskBackingStore(const std::string& disk_path, const std::string& format,
                                  D3ODivDisk& backing_store, std::string* why) {
    why->clear();
    return _GetDiskBackingStore(disk_path, format, D3ODivDeclaredFormats(), backing_store, why);
  }
  // Rewrites each disk of type 'volume' of a domain definition into the disk of type
  // 'file' or 'block' that names the volume's file (GetVolumeReferencePath), its
  // source's other attributes and children kept. A reference that does not resolve is
  // left as it is, with a line, and the target of such a disk (device "disk") appended
  // to *unresolved (when given). False when the text is no domain definition.
  bool NameVolumeDisksAsFiles(std::string& xml_text, std::vector<std::string>* unresolved);
  // Writes the domain XML to save_path without the disks (device "disk") whose target is
  // not in backup_disks; an empty set keeps every disk. Disks that name pool volumes
  // are written naming their files; one of them kept that does not resolve fails.
  bool SaveVmXML(const std::string& vm_uuid, const std::unordered_set<std::string>& backup_disks,
                 const std::string& save_path);
  // The text SaveVmXML writes, into *definition: libvirt's calls alone, nothing written.
  // With read, that text (the domain XML the request read already) is taken, and
  // libvirt is not asked for it again.
  bool BackupVmXML(const std::string& vm_uuid, const std::unordered_set<std::string>& backup_disks,
                   std::string* definition, const std::string* read = nullptr);

 private:
  bool _GetDisksAndBackingChain(const std::string& vm_uuid,
                                const std::unordered_set<std::string>& backupDisks,
                                D3ODivDiskChainList& disks_backing_chain, bool external_snapshot,
                                bool is_fullBackup, std::string* definition);
  // The disks as above, and in *declared the file and format of every <backingStore>
  // the domain's definition names (a running VM's names its whole chain); with
  // definition, the text they were read from.
  bool _GetVmDisks(const std::string& vm_uuid, const std::unordered_set<std::string>& backupDisks,
                   std::vector<D3ODivDisk>& disks, D3ODivDeclaredFormats& declared,
                   std::string* definition = nullptr);
  // With each disk appended, its entry in *references: the pool and volume a disk of
  // type 'volume' names (its _path left empty for _GetVmDisks to resolve), its target;
  // xml_text: the domain's definition as libvirt gave it.
  bool _ParseVmDisks(const std::string& xml_text,
                     const std::unordered_set<std::string>& backupDisks,
                     std::vector<D3ODivDisk>& disks, D3ODivDeclaredFormats& declared,
                     std::vector<D3ODivVolumeReference>* references);
  // The chain of each of disks (paths written on one storage, mounts telling which), in
  // their order.
  bool _GetDiskBackingChains(const std::vector<D3ODivDisk>& disks,
                             const D3ODivDeclaredFormats& declared,
                             const D3ODivMountTable& mounts,
                             std::vector<std::vector<D3ODivDisk>>& chains,
                             bool external_snapshot, bool is_fullBackup);
  // Reads disk_path as the given format (never probed: a guest could write any header
  // into a raw disk). 0: backing_store holds the backing file's path (the file qemu
  // opens) and format: the one the header records, else the one declared for that file,
  // else raw or a qcow2 naming no further file as the file itself shows; 1: no backing
  // file; -1: the query failed, no format was given, or the backing file's format cannot
  // be taken safely. With unread, qemu-img is never asked: -2 and the reason in *unread
  // when the agent's header reader cannot read the image. *refused (when given): why
  // that reader did not take the image, "" when it did.
  // Asks libvirt nothing.
  static int _GetDiskBackingStore(const std::string& disk_path, const std::string& format,
                                  const D3ODivDeclaredFormats& declared,
                                  D3ODivDisk& backing_store, std::string* unread = nullptr,
                                  std::string* refused = nullptr);
  // The files of one disk's chain as _GetDiskBackingChains reports them, read from the
  // files alone (a raw file's capacity is its own length), without libvirt's sizes.
  // mounts: the mount table the storage of each file is told from. Within bounded work,
  // each file is read on the storage its name leads to; storages, when given, gets each
  // reported file's storage key.
  static bool _WalkDiskChain(const D3ODivDisk& disk, const D3ODivDeclaredFormats& declared,
                             const D3ODivMountTable& mounts,
                             std::vector<D3ODivDisk>& disk_backing_chain,
                             bool external_snapshot, bool is_fullBackup,
                             std::vector<std::string>* storages = nullptr);
  // Capacity and allocation of the volume at disk_path (found under either its own or
  // its resolved path), the capacity of a raw file kept as the walk read it.
  bool _GetDiskSizeInfo(const std::string& disk_path, D3ODivDisk& disk);
  // ---- end of disks and backing chains ----

  // ---- Storage-pool facts for the peer-access rule (d3odiv_agent_interface_access.cpp) ----
 public:
  // True when libvirt knows path as a volume of an active storage pool, listed under
  // that path or under the path through its pool's target directory as the pool names
  // it (a link to where the file lies).
  bool IsStorageVolume(const std::string& path);
  // The UUID of the active pool in which libvirt finds the volume at path by its own
  // lookup, among the pools of the path's directory (every disk pool has the target
  // /dev): the pools known first, then, for a path that is there, those of a fresh
  // listing; "" when there is none.
  // No walk over every pool: one may hang.
  std::string PoolUuidOfVolume(const std::string& path);

 private:
  // The volume at path as above (null when none), with its description in *description
  // when given. Takes libvirt_lock around its libvirt calls only: the caller must not
  // hold it.
  virStorageVolPtr _FindVolume(const std::string& path, std::string* description = nullptr);

 public:
  // The target directories of every active storage pool that has one; false when the
  // pools cannot be listed.
  bool GetActivePoolTargets(std::vector<std::string>& targets);
  // ---- end of storage-pool facts ----

  // ---- Block devices the host's storage uses (d3odiv_agent_interface_lun.cpp) ----
 public:
  // Appends every absolute path that a storage pool's definition names, the volume
  // paths of every active pool (others cannot be listed), and every absolute path that
  // a domain's current or persistent definition names in an attribute or element text;
  // false when anything cannot be listed.
  bool GetHostStoragePaths(std::vector<std::string>& paths);
  // ---- end of block devices in use ----

  // ---- What libvirt offers for a definition (d3odiv_agent_interface_caps.cpp) ----
 public:
  // Every emulator binary the host capabilities list; false when they cannot be read.
  bool GetEmulators(std::vector<std::string>& paths);
  // The user and group libvirt runs qemu as for domains of virt_type (its DAC model's
  // base label, which qemu.conf sets); false when the capabilities name none.
  bool GetQemuOwner(const std::string& virt_type, uid_t* uid, gid_t* gid);
  // The firmware (loader) paths the domain capabilities list for a virt type, arch and
  // machine ("" each: libvirt's default); false when they cannot be read.
  bool GetFirmwarePaths(const std::string& virt_type, const std::string& arch,
                        const std::string& machine, std::vector<std::string>& paths);
  // The running and the stored definition of every domain but own_uuid (secure); false
  // when the domains cannot be listed or one cannot be read.
  bool GetOtherDomainXmls(const std::string& own_uuid, std::vector<std::string>& xmls);
  // The volume path of the secret's usage; false when there is no such secret or its
  // usage is not a volume.
  bool GetSecretUsageVolume(const std::string& secret_uuid, std::string& volume);
  // The uuid of the secret whose usage is the volume `volume`; false when there is none.
  bool GetVolumeSecret(const std::string& volume, std::string& secret_uuid);
  // Defines a private secret `uuid` whose usage is the volume `volume`, with the value of
  // the secret `from` (a uuid, or with by_uuid false a volume usage); the value goes from
  // libvirt to libvirt and is wiped. False with *why when `from` cannot be read (a
  // private secret gives its value to no client) or the copy is not defined.
  bool CopySecretForVolume(const std::string& from, bool by_uuid, const std::string& uuid,
                           const std::string& volume, std::string* why);
  // Undefines the secret `uuid`; true when it is gone, also when there was none.
  bool RemoveSecret(const std::string& uuid);
  // libvirt gives the value of the secret `from` (as CopySecretForVolume names it) to
  // this client; false with *why when not (a private secret, none of that name). The
  // value read is wiped at once.
  bool SecretValueReadable(const std::string& from, bool by_uuid, std::string* why);
  // ---- end of what libvirt offers ----

  // ---- Storage pools, volumes and VM deletion (d3odiv_agent_interface_pool.cpp) ----
 public:
  // With refresh, an active pool is refreshed first (a failure only logged), so that its
  // figures are those of now.
  bool GetStoragePoolInfoByName(const std::string& name, D3ODivStoragePool& pool,
                                bool refresh = false);
  // The UUID of the pool of that name as last listed or looked up (no call to libvirt);
  // "" when none is known.
  static std::string KnownPoolUuid(const std::string& name);
  // The pool whose target directory is dir as written (no link resolved), as last listed
  // or looked up: no call to libvirt, none on storage. False when none is known.
  static bool KnownPoolOfDir(const std::string& dir, D3ODivStoragePool* pool);
  // The pool a restore as a new VM writes into: as above, and false with a line when the
  // pool is defined but not active (nothing could be made in it) or is a disk pool.
  bool GetTargetPoolInfo(const std::string& name, D3ODivStoragePool& pool);
  // Appends every active pool (the list is not cleared); false when there is none or
  // one cannot be described (none appended). Listed with a deadline (ReplayTimeout):
  // when libvirtd does not list them in time (a pool's storage hangs), the pools as
  // last listed, with those looked up by name since.
  bool GetAllActiveStoragePoolInfo(std::vector<D3ODivStoragePool>& pool_list);
  // Creates the volume basename(disk._path) with the disk's format and sizes in the
  // pool of that UUID, then refreshes the pool. *created_path (when given) receives the
  // path libvirt gives the new volume. *name_taken (when given) tells a create refused
  // because a volume or file of that name exists: nothing was made. *key receives
  // libvirt's key of the volume made (what names it lastingly: a logical volume's UUID).
  bool CreateVolume(const std::string& pool_uuid, const D3ODivDisk& disk,
                    std::string* created_path, bool* name_taken, std::string* key);
  // The path of the volume that a definition names by pool and volume name (a disk of
  // type 'volume'), asked as _AskBounded asks, within ReplayTimeout. It must be a
  // VM disk as a file disk is: a block device, or a regular file in the pool's own
  // directory (by device and inode, no link leading out of it). False with *why when
  // it is none or libvirt cannot say now (no such pool or volume, the pool inactive,
  // its storage hangs); *is_block tells a block device. *named (when given) receives
  // the file the reference leads to also when it is no VM disk (it lies outside the
  // pool's directory, or is not there), and for a pool of files that does not list the
  // volume, or a pool not started whose volumes are named by their names below its
  // target, the file of that name there: what another domain that names the volume may
  // use. *names_nothing (when given) tells a reference that names no host file at all:
  // its pool does not exist, or keeps its volumes off this host (network storage).
  bool GetVolumeReferencePath(const std::string& pool_name, const std::string& volume,
                              std::string* path, std::string* why, bool* is_block = nullptr,
                              std::string* named = nullptr, bool* names_nothing = nullptr);
  // Deletes the volume at vol_path and refreshes its pool.
  bool DeleteVolume(const std::string& vol_path);
  bool RefreshPoolByVolPath(const std::string& vol_path);
  // Refreshes the pool of that UUID; false when it is not there or refused.
  bool RefreshPool(const std::string& pool_uuid);
  // True when libvirt answers that the pool of that UUID is there and active (logged
  // otherwise): asked before a volume is made in it.
  bool PoolIsActive(const std::string& pool_uuid);
  // Makes sure the pool of that UUID holds no volume of that name whose key is key
  // (CreateVolume's): deletes it when there, after a refresh. True when that volume is gone
  // or was never made, and when the volume of that name is another (another key, or no
  // key given: it stays, with a line); false when that cannot be known or done now
  // (libvirt unreachable, the pool missing or inactive, the delete refused). A pool no
  // longer known by that UUID (defined again) is found by the volume's path, when given.
  bool RemovePoolVolume(const std::string& pool_uuid, const std::string& name,
                        const std::string& path, const std::string& key);
  // The pool of that UUID as its description reads: 1 when it is active, 0 when libvirt
  // knows no pool of that UUID (defined again, or gone), -1 otherwise (inactive, or
  // libvirt unreachable: nothing in it can be known now).
  int ActivePoolOfUuid(const std::string& pool_uuid, D3ODivStoragePool* pool);
  // "<name> (<uuid>)" of the pool with this UUID, for log lines an operator acts on; the
  // UUID alone when libvirt knows no such pool.
  std::string PoolLabel(const std::string& pool_uuid);
  // 1 when a domain of that UUID is defined, 0 when libvirt says there is none, -1
  // when libvirt cannot tell now.
  int HasDomain(const std::string& vm_uuid);
  // Stops the domain hard and removes its definition (with its managed-save image, its
  // snapshot and checkpoint metadata; its NVRAM file only with remove_nvram; its emulated
  // TPM's state never, under /var/lib/libvirt/swtpm/<uuid>/); then, with delete_files,
  // deletes those files through libvirt in their order, passing over any that is no
  // longer there (an interrupted deletion took it). The caller chooses the files while
  // the domain is defined; nothing is deleted unless the definition is gone. True at
  // once for a UUID that no domain has.
  bool DeleteVm(const std::string& vm_uuid, const std::vector<std::string>* delete_files,
                bool remove_nvram = false);
  // The domain's state and the reason libvirt gives for it (virDomainGetState); false
  // when libvirt cannot tell.
  bool GetVmState(const std::string& vm_uuid, int* state, int* reason);
  // The domain's current XML (secure; with inactive, its persistent definition), ""
  // when it cannot be read.
  bool GetVmXml(const std::string& vm_uuid, std::string& xml_text, bool inactive = false);
  // The domain's snapshots, each parent before its children; false (logged) when they
  // cannot be listed.
  bool ListSnapshots(const std::string& vm_uuid, std::vector<D3ODivVmSnapshot>* snapshots);
  // Defines a snapshot's metadata again on the domain from xml (what it saved lies in the
  // images already); current makes it the domain's current snapshot. False with *why.
  bool RedefineSnapshot(const std::string& vm_uuid, const std::string& xml, bool current,
                        std::string* why);
  // The domain's checkpoints, each parent before its children; false (logged) when they
  // cannot be listed.
  bool ListCheckpoints(const std::string& vm_uuid, std::vector<D3ODivVmCheckpoint>* checkpoints);
  // Defines a checkpoint again on the domain from xml (its bitmaps lie in the images
  // already). False with *why.
  bool RedefineCheckpoint(const std::string& vm_uuid, const std::string& xml, std::string* why);

 private:
  // From the pool's description: described, when the caller has read it already.
  bool _ParseStoragePoolInfo(virStoragePoolPtr pool, D3ODivStoragePool& storage_pool,
                             const char* described = nullptr);
  bool _BuildVolumeXmlString(const D3ODivDisk& disk, std::string& volume_xml_string);
  bool _DeleteVolume(const std::string& vol_path);
  // RemovePoolVolume's deletion of the volume found, when its key is key.
  bool _RemoveVolumeOfKey(virStorageVolPtr volume, virStoragePoolPtr pool,
                          const std::string& key);
  // Runs ask on this request's connection (its own when the request has none), in a
  // thread with a deadline (ReplayTimeout): false when it did not end in time, or a walk
  // given up earlier still waits (this one would wait the same).
  bool _AskBounded(const std::function<void(R3IDizOreriInterface&)>& ask);
  // One more reference to this connection, for bounded work: work given up keeps the
  // connection open past the request until its call returns. Null without one.
  std::shared_ptr<virConnect> _SharedConnection();
  // This (new) object on shared, a reference of its own; on a connection of its own
  // (Init) when shared is null. False when neither is had.
  bool _Join(virConnectPtr shared);
  // Appends the active pools, listed on this connection without a bound.
  bool _ListActivePools(std::vector<D3ODivStoragePool>& pool_list);
  // Appends the active pools, listed with _AskBounded; with last_known, the pools as last
  // listed (and looked up by name since) when the listing did not end in time.
  bool _ListedPools(std::vector<D3ODivStoragePool>& pool_list, bool last_known);
  // The volume named name in the pool of that UUID, when its path is path (null else);
  // with description, its description (which names the path) is kept there.
  virStorageVolPtr _VolumeInPool(const std::string& pool_uuid, const std::string& name,
                                 const std::string& path, std::string* description = nullptr);
  // The volume whose path is path, as virStorageVolLookupByPath finds it: first in the
  // known pools whose directory holds it, else by libvirt's walk, bounded. Null when none.
  virStorageVolPtr _VolumeAt(const std::string& path, std::string* description = nullptr);
  // ---- end of storage pools ----
};

// Owners of libvirt handles, so that every path of an operation frees what it got.

struct D3ODivVirPoolFree {
  void operator()(virStoragePoolPtr pool) const { virStoragePoolFree(pool); }
};
typedef std::unique_ptr<virStoragePool, D3ODivVirPoolFree> D3ODivVirPool;

struct D3ODivVirVolumeFree {
  void operator()(virStorageVolPtr volume) const { virStorageVolFree(volume); }
};
typedef std::unique_ptr<virStorageVol, D3ODivVirVolumeFree> D3ODivVirVolume;

// A text that libvirt allocated, freed with free().
struct D3ODivVirTextFree {
  void operator()(char* text) const { free(text); }
};
typedef std::unique_ptr<char, D3ODivVirTextFree> D3ODivVirText;

// Takes what a libvirt list-all call handed back: owns each of its count handles
// before anything can return, and frees the array (nothing listed when count < 0).
template <typename Owner, typename Handle>
std::vector<Owner> D3ODivAdoptListed(Handle* listed, int count) {
  std::vector<Owner> owned;
  if (count > 0) owned.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) owned.emplace_back(listed[i]);
  free(listed);
  return owned;
}

// The message of the calling thread's last libvirt error ("no error" when none).
std::string D3ODivVirLastError();

// Closes a connection to libvirtd. libvirt's client sometimes loses the copy of its last
// error that it saves while a connection closes (virSaveLastError, about one close in
// ten with the event loop running): in the sanitizer build the leak checker passes over
// what the close itself allocates, and only that.
void D3ODivCloseConnection(virConnectPtr conn);

// The <target><path> of a storage volume's XML; "" when it has none.
std::string D3ODivVolumeTargetPath(const char* volume_xml);

// The <target><path> of a storage pool's XML; "" when it has none, as a pool of block
// storage over the network (rbd, say), which has no directory or device on the host.
std::string D3ODivPoolTargetPath(const char* pool_xml);

// True for pool types whose volumes are files of the pool's directory.
bool D3ODivPoolTypeIsFiles(const std::string& pool_type);

// Writes a domain definition of BackupVmXML to save_path, as SaveVmXML does.
bool D3ODivWriteVmXML(const std::string& definition, const std::string& save_path);

#endif  // SRC_D3ODIV_AGENT_INTERFACE_H_
