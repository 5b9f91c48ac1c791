// Source-side dedup backup into a backup pool mounted through the rir client daemon:
// the pool layout, the checks that keep every pool path inside the mounted pool, and
// the pool files that both the copy road and the diff road write.
//
// Pool layout: mount dir + "vmserverd/D3odivBackupStorage/" + vm_uuid + "/" + time +
// "/" + base name of the disk file. The agent creates no directory in the pool; its
// files there are written under temporary names (D3ODIV_DEDUP_TEMP_PREFIX + 16 hex
// digits) and renamed when complete.
#ifndef SRC_D3ODIV_AGENT_OP_DEDUP_H_
#define SRC_D3ODIV_AGENT_OP_DEDUP_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_name_hold.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_common.h"

namespace bl {
class BlDataFile;
}

const char D3ODIV_DEDUP_POOL_ROOT[] = "vmserverd/D3odivBackupStorage/";
const char D3ODIV_DEDUP_TEMP_PREFIX[] = ".zo-part-";

// One file in the pool (or the request's scratch space), opened by this request. Owns its
// descriptor.
class DedupPoolFile {
 public:
  DedupPoolFile() = default;
  ~DedupPoolFile() { Close(); }

  // Creates name in the directory dir_fd as a new file for reading and writing: an
  // existing name, a link among them, is refused (O_EXCL|O_NOFOLLOW).
  bool CreateIn(int dir_fd, const std::string& name);
  // Opens the existing regular file name of dir_fd for reading: no link followed, no
  // mount crossed, never blocking on a FIFO.
  bool OpenReadIn(int dir_fd, const std::string& name);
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

// One task directory of the mounted pool: mount dir + root + vm_uuid + "/" + time + "/".
// The pool side can change its tree while the agent works in it, so the directory is
// resolved once, beneath the pool's mount (no link, no other mount, no way out), and
// every file of the task is then made, opened and renamed through this descriptor. The
// path string serves only as the backing name a copy records and in log lines. Owns the
// descriptor.
class DedupTaskDir {
 public:
  // False (logged) when vm_uuid or time is no plain name (no '/', not "." or "..") or
  // the directory is missing or not reached beneath mount_dir as above.
  bool Open(const std::string& mount_dir, const std::string& pool_uuid,
            const std::string& vm_uuid, const std::string& time);
  // The pool cannot be unmounted while the directory is open.
  void Close() { _fd.Reset(); }
  bool ok() const { return _fd.ok(); }
  int fd() const { return _fd.get(); }
  // The directory's path, ending in "/".
  const std::string& path() const { return _path; }
  // The pool's UUID and the directory below the pool's mount (no "/" at its end): how
  // the record names it, whatever directory the pool is mounted on.
  const std::string& pool_uuid() const { return _pool_uuid; }
  const std::string& in_pool() const { return _in_pool; }

 private:
  D3ODivFd _fd;
  std::string _path;
  std::string _pool_uuid;
  std::string _in_pool;
};

// The files one request writes into task directories: each is made under a new
// temporary name and gets its final name by a rename once complete, so that the pool
// never holds a half file under a final name. Both names are recorded as interrupted
// work (by pool and task directory) before the file is made or renamed. End() drops
// the record on success; otherwise it removes every file the record names (the
// record's undo), which must happen while the pool is still mounted. A crash leaves the
// record until a request of the same pool and task directory has mounted the pool again
// (DedupPoolSession::Mount).
class DedupTempFiles {
 public:
  DedupTempFiles() = default;
  ~DedupTempFiles() { End(false); }

  // A new temporary file in dir, opened into *file; its name in *temp_name. False
  // (logged) when it cannot be recorded or made.
  bool Create(const DedupTaskDir& dir, DedupPoolFile* file, std::string* temp_name);
  // Renames the complete temporary file to final_name in dir (an earlier file of that
  // name, from an earlier try of the same task, is replaced). False (logged) on failure.
  bool Commit(const DedupTaskDir& dir, const std::string& temp_name,
              const std::string& final_name);
  void End(bool succeeded);
  // Ends as a success, keeping the files under their final names, in a step that decides
  // the request's answer: work that was given up (its failure answered) never takes it,
  // and ends as a failure instead, removing them. False then.
  bool Succeed();

 private:
  DedupTempFiles(const DedupTempFiles&);
  DedupTempFiles& operator=(const DedupTempFiles&);

  bool Record(const DedupTaskDir& dir, const std::string& name, const std::string& identity);

  D3ODivRestoreJournal _record;
  // The identity of each temporary file made, by its name: what its final name is
  // recorded with before the rename.
  std::map<std::string, std::string> _made;
  // The descriptors of the task directories recorded, by pool UUID and directory below
  // the mount: each stays open until End().
  std::map<std::pair<std::string, std::string>, int> _dirs;
};

// What a record names a pool file by, for a file of the pool whose status is st: its
// inode. The pool is mounted afresh for every request, and a network mount gets a new
// device number each time; the inode is what a remount of the same pool keeps.
std::string DedupPoolFileIdentity(const struct stat& st);

// The identity field of a pool-file step before the file is made: a new random name of
// the request (kDedupNewName), about to be created exclusively; and the line that
// follows it when that create found the name taken (kDedupTakenName).
extern const char kDedupNewName[];
extern const char kDedupTakenName[];

// Removes the file that a record's pool-file step names from dir_fd, that directory,
// while the name is still the file the step's identity names; a name that is not there
// is nothing to do. Another file at the name is kept, with a line. A new random name
// whose create has no later line in the record (lines) was made by the request (the
// request died before it recorded the identity): the regular file there is its own.
// One that was taken is not the request's. Older agents' records: a step without
// identity removes the regular file there; an identity-less intent that no identity
// line follows is kept, as not known to be the request's (such an agent did not record
// a taken name); a "<device>:<inode>" identity counts by its inode.
D3ODivStepReplay DedupRemovePoolFile(int dir_fd, const D3ODivRecordLine& step,
                                     const std::vector<D3ODivRecordLine>& lines);

// One request at a time per pool mount directory and per task directory of a pool in
// this process (both held in the name registry, all or none): a second request of the
// same pool and task would have the pool unmounted under it by the first, and one of
// another task writing the same VM's point of that time would replace the first's files
// under their final names.
class DedupPoolClaim {
 public:
  DedupPoolClaim(const std::string& mount_name, const std::string& pool_uuid,
                 const std::string& vm_uuid, const std::string& time);
  bool held() const { return _held; }

 private:
  D3ODivNameHold _hold;
  bool _held = false;
};

// The pool's mount and log directories of one request (rir::bfsclientctl's, named after
// the pool and the task): each one the request makes is recorded before it is made, and
// End() removes those that are empty, which comes after the pool's unmount. A directory
// that was there before is not the request's; one that holds anything (the daemon's
// logs) stays, and so does one still mounted on, with its record, for the retry. A kill
// leaves the record to start-up, which unmounts every pool first.
class DedupPoolDirs {
 public:
  DedupPoolDirs() = default;
  ~DedupPoolDirs() { End(); }

  // rir::bfsclientctl::GetClientMountBasicDir (log: GetClientLogPath) for pool_uuid and
  // task_id, recorded first; "" (logged) when it cannot be recorded or made.
  std::string Make(bool log, const std::string& pool_uuid, int32_t task_id);
  void End();

 private:
  DedupPoolDirs(const DedupPoolDirs&);
  DedupPoolDirs& operator=(const DedupPoolDirs&);

  D3ODivRestoreJournal _record;
};

// One request's work in its pool, each step owned in the order its teardown needs: the
// claim on the pool and task (taken at construction, before the acknowledgement), the
// pool's mount and log directories, the mount, the task directories and the files
// written there. The destructor undoes them in reverse: what the request left in the
// pool goes (unless Succeeded()) while the pool is still mounted, the task directories
// are closed, the pool is unmounted, then the directories made for it go when empty.
class DedupPoolSession {
 public:
  explicit DedupPoolSession(const ZodSourceDedupInfo& info);
  ~DedupPoolSession();

  // False (logged) when another request of this process holds the pool or its task.
  bool claimed() const { return _claim.held(); }
  // Mounts the pool (unless it is mounted already). With open_dirs, then opens the task
  // directory (and, with full_time, the previous full point's) and removes what an
  // interrupted request of the same pool and task directory left there. False (logged)
  // when the pool is not mounted; a task directory that does not open is told by its
  // ok().
  bool Mount(bool open_dirs, const std::string& full_time = "");
  const std::string& mount_dir() const { return _mount_dir; }
  const DedupTaskDir& task_dir() const { return _task_dir; }
  const DedupTaskDir& full_dir() const { return _full_dir; }
  DedupTempFiles& files() { return _files; }
  // Everything was written: the teardown keeps it, unless the request answered a
  // failure already (false).
  bool Succeeded() { return _files.Succeed(); }

 private:
  DedupPoolSession(const DedupPoolSession&);
  DedupPoolSession& operator=(const DedupPoolSession&);

  ZodSourceDedupInfo _info;
  DedupPoolClaim _claim;
  DedupPoolDirs _dirs;
  std::string _mount_dir;  // "" while not mounted
  DedupTaskDir _task_dir;
  DedupTaskDir _full_dir;
  DedupTempFiles _files;
};

// Installs the replay of the record's pool files: a file is removed from its task
// directory while a request of the same pool and task directory has the pool mounted
// and replays (DedupPoolSession::Mount); otherwise its record waits.
void DedupInstallRecordSteps();

// Whether the files of chains may be written into task_dir (opened, or not, by
// DedupTaskDir::Open): a result code, logged when it is a failure. Nothing to write is
// no failure.
int DedupCheckTaskDir(const DedupTaskDir& task_dir, const D3ODivDiskChainList& chains);

// What one road does with the blocks of DedupSendBlocks.
struct DedupBlockSteps {
  // The block of count (> 0) bytes at offset of the disk file was read, its record not
  // sent yet: sets the offset the record names (*record_offset, the block's when left)
  // and whether keep() follows the record (*kept, true when left). A result code: not 0
  // ends the loop with it.
  std::function<int(const char* block, int64_t offset, int64_t count, int64_t* record_offset,
                    bool* kept)>
      judge;
  // Keeps the block once its record went: a result code, logged when a failure.
  std::function<int(const char* block, int64_t offset, int64_t count)> keep;
  // Logs a failed read of the disk file at offset (count: what was read of the block).
  std::function<void(int64_t offset, int64_t count)> read_failed;
  // The result of a record that could not be sent.
  int send_failed = 0;
  // The disk file's page cache is dropped behind the reads, in ranges of about 512 MiB.
  bool drop_cache = false;
};

// The loop of both dedup roads over one disk file, src (read from its start, block by
// block into buffer, one block of D3ODIV_DATA_BLOCK_SIZE bytes): one record per block on
// socket_fd, each sent before its block is kept, and the record {file size, 0,
// TRANSMITTED} at the end. 0, 65 (a failed read), steps.send_failed, or what a step of
// steps returned.
int DedupSendBlocks(int socket_fd, bl::BlDataFile& src, char* buffer,
                    const DedupBlockSteps& steps);

// Whether the copy of a chain's newest file is reverted to the internal snapshot: the
// backup runs on one and the file's format can hold it (a raw file never holds one).
bool DedupRevertsNewest(const D3ODivDisk& newest, bool is_external);

#endif  // SRC_D3ODIV_AGENT_OP_DEDUP_H_
