// Whole-VM recovery's building blocks that hold no request state: merging a LAN-free
// diff file into a full copy, finding the storage pool that holds a disk path, and
// checking and staging restore targets. The operation object's recovery roads call them;
// what the roads offer each other is declared at the request level.
// None of them owns the socket they are given; every file they open is closed on return.
#ifndef SRC_D3ODIV_AGENT_OP_RECOVERY_H_
#define SRC_D3ODIV_AGENT_OP_RECOVERY_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_agent_op_lanfree.h"
#include "d3odiv_agent_op_place.h"

class D3ODivAsideDirs;

// A merge reports progress at most this often.
const int64_t D3ODIV_MERGE_PROGRESS_MS = 300;

// Applies diff_file with its ".bit" bitmap_file onto recovery_file (the full copy) in
// place, sending {block offset, 0, TRANSMITTING} on socket_fd at most every 300 ms.
// The diff and bitmap are only read and must exist, as must the recovery file. The
// whole bitmap is checked before anything is written: its length a multiple of 16,
// every record of 1 byte to 2 MiB on the 2 MiB grid, and the diff file long enough for
// all of them, and none ending past max_end (the file's cap). Zero pages are punched and
// the non-zero bytes written may not exceed data_budget. Returns 0, 63 (a file cannot be
// opened, or the budget is spent), 65 (a refused bitmap, or a read failed), 66 (a write
// or a progress record failed), 200 (the file system would fall below its reserve).
int D3ODivMergeDiffFile(int socket_fd, const std::string& diff_file,
                        const std::string& bitmap_file, const std::string& recovery_file,
                        const D3ODivMsClock& now_ms = nullptr, uint64_t max_end = UINT64_MAX,
                        uint64_t data_budget = UINT64_MAX);

// Holds a pool's target directory (as libvirt names it) by D3ODivHeldDir: the one way a
// request reaches a directory it makes, renames, reads or removes volumes in. False,
// with a line naming the directory and why, when it is not reached through what only
// root changes (a pool below a user's directory): such a pool is refused before
// anything changes there.
bool D3ODivHoldPoolTarget(const std::string& target, D3ODivHeldDir* dir);

// The pool of `pools` that holds the volume at path as libvirt looks it up
// (R3IDizOreriInterface::PoolUuidOfVolume); for a path no volume has (yet), the pool
// whose target directory (as given, or resolved) is exactly the path's directory. Null
// when neither is one of pools, or when pools of two UUIDs have that directory (disk
// pools all have /dev, SCSI pools share /dev/disk/by-path): the directory does not tell.
const D3ODivStoragePool* D3ODivPoolOfVolume(R3IDizOreriInterface& intf,
                                            const std::vector<D3ODivStoragePool>& pools,
                                            const std::string& path);

// The pool that holds path (as D3ODivPoolOfVolume) from a process-wide cache of active
// storage pools, listed from libvirt only when no cached pool holds it (or with
// relist); a path no volume has is matched by its directory in a fresh listing only.
// Safe for concurrent requests.
bool D3ODivCachedPoolOfPath(R3IDizOreriInterface& intf, const std::string& path,
                            D3ODivStoragePool& pool, bool relist = false);

// What a restore may write into one chain file, from its description. Only what the
// file can make the host allocate is bounded: a raw file is the disk, at most its
// capacity long; a qcow2 file's length is free (internal snapshots and saved VM states
// make it long, holes cost nothing), but each stream, copy or merge into it brings at
// most `data` non-zero bytes: the larger of its allocation and a fully allocated qcow2
// of its capacity, plus an eighth and 64 MiB for a live file that grew meanwhile.
struct D3ODivWriteBounds {
  uint64_t max_end = UINT64_MAX;
  uint64_t data = UINT64_MAX;
};
D3ODivWriteBounds D3ODivBoundsOf(const D3ODivDisk& file);

// The bytes the space check counts for a chain file: its described allocation.
int64_t D3ODivDescribedAllocation(const D3ODivDisk& file);
// Whether a restored chain file is allocated whole (every byte of its length), as the
// point's file was: its described allocation holds the disk's whole capacity (a raw
// file allocated whole; a qcow2 made with preallocation=falloc or full, or written all
// over). Any other file is left as its data leaves it (zero pages are holes), as sparse
// as the point's. The space check counts the described allocation.
bool D3ODivAllocatedWhole(const D3ODivDisk& file);

// Where a restore over the original VM puts a chain file of the description: path must
// be absolute without "." or ".." (repeated '/' folded), and its directory must exist;
// *resolved is that directory's real path joined with the file name. False for anything
// else.
bool D3ODivResolveOriginPath(const std::string& path, std::string* resolved);

// As D3ODivResolveOriginPath, from the directory dirs holds for path's (the place a
// request reached before its first change), never from what the name leads to now: a
// directory exchanged for a link since would choose another pool. False when none is
// held there.
bool D3ODivHeldOriginPath(const D3ODivAsideDirs& dirs, const std::string& path,
                          std::string* resolved);

// The space a restore goes by, one model for its check, its choice between staging and
// deleting first, its chain collapse and its writer: in a pool of files, what an
// unprivileged writer may use of the file system less the restore's reserve
// (D3ODivFileSystemRoom); in a pool of block volumes, libvirt's free figure (after a
// refresh with refresh). False when it cannot be known.
bool D3ODivPoolRoom(R3IDizOreriInterface& intf, const D3ODivStoragePool& pool, bool refresh,
                    int64_t* room);
// What a restored chain file takes in pool: its described allocation as a file, its
// whole capacity as a block volume.
int64_t D3ODivVolumeTakes(const D3ODivDisk& file, const D3ODivStoragePool& pool);

// Before anything is changed: the volume of every file of chains (top first) must be
// free, in pool under new_vm_name's prefix, or (pool null) at the file's own place in the
// active pool whose directory holds it, where a file of the chains deleted from
// replaced_vm_uuid counts as free (a place another domain's file holds, or another domain
// names with no file there, is refused with a line naming that domain); each pool must
// hold what the files take (D3ODivVolumeTakes) and, in a pool of files, the growth of
// each chain's base while the collapse commits the upper files into it, less what the
// deleted files give back (a block volume its size), within D3ODivPoolRoom. 0, or 1033
// (no such pool), 1040 (name taken) or 200 (no room), logged with task_id (no room at
// error level only with space_is_failure).
// others: what domains other than replaced_vm_uuid use (null: read here). places, when
// given, gets the pool of each original place (pool null) as its volume there tells it,
// for the volume made there once the old one is gone (its directory may be several
// pools', as /dev is every disk pool's).
int D3ODivCheckRestoreTargets(R3IDizOreriInterface& intf, int task_id,
                              const D3ODivDiskChainList& chains, const D3ODivStoragePool* pool,
                              const std::string& new_vm_name,
                              const std::string& replaced_vm_uuid,
                              bool space_is_failure = true,
                              D3ODivHostInventory* others = nullptr,
                              std::map<std::string, D3ODivStoragePool>* places = nullptr);

// True, with a line naming that domain (task_id), when no file lies at place, a place a
// restore over vm_uuid puts a disk in, and a domain other than vm_uuid names it: a disk
// made there would be that domain's file too. others as for D3ODivCheckRestoreTargets.
bool D3ODivEmptyPlaceOfAnother(R3IDizOreriInterface& intf, int task_id,
                               const std::string& vm_uuid, const std::string& place,
                               D3ODivHostInventory* others = nullptr);

// The files that replacing the VM vm_uuid deletes: for each disk of its definition
// whose chain holds one of restored, the file the definition names and, below it, each
// backing file its headers name while that file is a volume of an active pool that no
// other domain's definition or chain names; each chain base first, so that what an
// interrupted deletion leaves is still reached from the definition. A file that is not
// there ends its chain, and so does one below the definition's own that the agent's
// header reader cannot read (what it names is kept; no program opens it). True with
// none for a VM not defined; false when the header of a file the definition names
// cannot be read, the definition lists a disk without file or format, or (*shared set,
// when given, logged naming that domain) a replaced disk's own file is another domain's
// too. others: what domains other than vm_uuid use (null: read here).
bool D3ODivReplacedChainFiles(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                              const std::vector<std::string>& restored,
                              std::vector<std::string>* files, std::string* shared = nullptr,
                              D3ODivHostInventory* others = nullptr);

// The disks of current_xml (a VM's definition, its volumes named as files) whose target
// next_xml (the definition a restore over it defines) gives to one of the restored
// places under another name, as a replay leaves a disk placed beside a place that was
// another's: the VM's own old files too, whatever their names.
std::vector<std::string> D3ODivDisksRestoredElsewhere(const std::string& current_xml,
                                                      const std::string& next_xml,
                                                      const std::vector<std::string>& restored);

// 1 when a disk of the definition xml is a file another domain than vm_uuid uses
// (*taken says which, *domain whose, when given), 0 when none is, -1 when the other
// domains cannot be read.
int D3ODivDiskOfAnotherDomain(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                              const std::string& xml, std::string* taken,
                              std::string* domain = nullptr);

// 1 when another domain than vm_uuid names path, as a source of its definitions or a
// file of its disks' chains (*domain its name), 0 when none does, -1 when that cannot be
// known. others as for D3ODivReplacedChainFiles.
int D3ODivOtherDomainOfFile(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                            const std::string& path, std::string* domain,
                            D3ODivHostInventory* others = nullptr);

// Over the original VM, when every file's pool keeps its volumes as files: the new
// volumes are made under staging names (*staged_suffix set to D3ODIV_STAGED_SUFFIX),
// which must be free; otherwise, or when the pool lacks room for them beside the old
// chains (a warning says so; the caller's check counted those as freed), *staged_suffix
// stays empty and the old chains go first. 0, or the code of a taken name, or 1033 for
// a place whose pool is not found (the road is never chosen on a guess). Each place's
// pool is the one of its directory as dirs holds it (D3ODivHeldOriginPath).
int D3ODivStageOriginVolumes(R3IDizOreriInterface& intf, int task_id, D3ODivDiskChainList chains,
                             const D3ODivAsideDirs& dirs, std::string* staged_suffix);

// Over the original VM, whose disks may lie in pools of volumes (a disk pool's
// partitions, logical volumes, LUNs): such a volume deleted and made again cannot be
// put back as it was (a new partition, another table), so none is deleted. Where the
// point's chains lie in pools of volumes, each must be one file that fits the block
// device at its place, in a format that disk of the VM has now: *places then holds
// the resolved path of each, for the point to be written into in place. Anything else
// there (a chain of files, a file of another format or larger than the device, disks
// in pools of files too) is refused with a line that names the disk and says what
// works. 0 (places empty: no chain lies in a pool of volumes, or the VM is not
// defined), or 1040.
int D3ODivOriginInPlace(R3IDizOreriInterface& intf, int task_id, const D3ODivDiskChainList& chains,
                        const std::string& vm_uuid, std::vector<std::string>* places);

// One backup-point file on a LUN, opened to be read at its directory's held descriptor
// (D3ODivLunDirs): never through a link, never waiting (a FIFO), and only a regular file
// on the point directory's own file system. Path() names the opened file itself for
// readers that take a path. Closed by the destructor.
class D3ODivLunFile {
 public:
  D3ODivLunFile() = default;
  ~D3ODivLunFile();
  D3ODivLunFile(const D3ODivLunFile&) = delete;
  D3ODivLunFile& operator=(const D3ODivLunFile&) = delete;
  // name inside the directory held at dir_fd (-1: refused already), which dir names in
  // log lines; 0 or 63.
  int Open(int dir_fd, const std::string& dir, const std::string& name);
  const std::string& Path() const { return _path; }

 private:
  int _fd = -1;
  std::string _path;
};

#endif  // SRC_D3ODIV_AGENT_OP_RECOVERY_H_
