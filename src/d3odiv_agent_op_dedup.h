// Source-side dedup backup into a backup pool mounted through the rir client daemon:
// the pool layout, the checks that keep every pool path inside the mounted pool, and
// the pool files that both the copy road and the diff road write.
//
// Pool layout: mount dir + "vmserverd/D3odivBackupStorage/" + vm_uuid + "/" + time +
// "/" + base name of the disk file. The agent creates no directory in the pool.
#ifndef SRC_D3ODIV_AGENT_OP_DEDUP_H_
#define SRC_D3ODIV_AGENT_OP_DEDUP_H_

#include <cstdint>
#include <string>

#include "d3odiv_common.h"

const char D3ODIV_DEDUP_POOL_ROOT[] = "vmserverd/D3odivBackupStorage/";

// One file in the pool, opened by this request. Owns its descriptor.
class DedupPoolFile {
 public:
  DedupPoolFile() = default;
  ~DedupPoolFile() { Close(); }

  // Creates or cuts path to empty for writing; never follows a link at path.
  bool OpenTruncated(const std::string& path);
  // Opens an existing regular file for reading; never follows a link at path.
  bool OpenRead(const std::string& path);
  // Writes all len bytes at offset; *written is len on success, else 0.
  bool Write(const char* data, int64_t offset, int64_t len, int64_t* written);
  // Reads up to len bytes at offset; a short count at the end of the file.
  bool Read(char* data, int64_t offset, int64_t len, int64_t* read_len);
  void Close();
  int fd() const { return _fd; }

 private:
  DedupPoolFile(const DedupPoolFile&);
  DedupPoolFile& operator=(const DedupPoolFile&);

  int _fd = -1;
};

// One request at a time per pool mount directory in this process: a second request of
// the same pool and task would have the pool unmounted under it by the first.
class DedupPoolClaim {
 public:
  explicit DedupPoolClaim(const std::string& mount_name);
  ~DedupPoolClaim();
  bool held() const { return _held; }

 private:
  DedupPoolClaim(const DedupPoolClaim&);
  DedupPoolClaim& operator=(const DedupPoolClaim&);

  std::string _name;
  bool _held = false;
};

// The task directory mount_dir + root + vm_uuid + "/" + time + "/" when vm_uuid and time
// are plain names (no '/', not "." or "..") and the directory exists and resolves inside
// mount_dir; empty otherwise (logged with the reason).
std::string DedupPoolTaskDir(const std::string& mount_dir, const std::string& vm_uuid,
                             const std::string& time);

// Disk files are stored under their base names in one directory: the first base name
// that two files of the chains share, or "" when all differ.
std::string DedupNameClash(const D3ODivDiskChainList& chains);

// Whether the files of chains may be written into task_dir (as DedupPoolTaskDir gave it
// for wanted_dir): a result code, logged when it is a failure. Nothing to write is no
// failure.
int DedupCheckTaskDir(const std::string& task_dir, const std::string& wanted_dir,
                      const D3ODivDiskChainList& chains);

// Whether the copy of a chain's newest file is reverted to the internal snapshot: the
// backup runs on one and the file's format can hold it (a raw file never holds one).
bool DedupRevertsNewest(const D3ODivDisk& newest, bool is_external);

#endif  // SRC_D3ODIV_AGENT_OP_DEDUP_H_
