// LAN-free backup: copies of a VM's disk chain files into a directory on a mounted LUN,
// their revert to the backup's internal snapshot, and diff files with ".bit" block
// bitmaps against a previous full backup.
//
// The functions below take the request's socket and the request's result code
// explicitly, so they can run on any socket and any files.
// None of them owns the socket; every file they open is closed before they return.
#ifndef SRC_D3ODIV_AGENT_OP_LANFREE_H_
#define SRC_D3ODIV_AGENT_OP_LANFREE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_common.h"

class D3ODivRecordReplay;
class D3ODivRestoreJournal;
struct D3ODivRecordLine;

// Diff bitmap (".bit") file: D3ODIV_Bitmap records (d3odiv_common.h), one per stored
// block, no header, no trailer, ascending offsets on the 2 MiB grid. The diff file holds
// the stored blocks back to back in the same order, so record k's bytes start at the
// sum of the earlier lens.

// Every copy and comparison works in blocks of this size.
const uint64_t D3ODIV_LANFREE_BLOCK_SIZE = 2 * 1024 * 1024;
static_assert(D3ODIV_LANFREE_BLOCK_SIZE == D3ODIV_DATA_BLOCK_SIZE,
              "diff blocks and data records share the 2 MiB block");
// A copy reports progress at most this often.
const int64_t D3ODIV_LANFREE_PROGRESS_MS = 3000;
const char D3ODIV_LANFREE_BITMAP_SUFFIX[] = ".bit";
// A LAN-free backup writes every file (copy, diff, bitmap) into its directory under a
// temporary name, this prefix and 16 hexadecimal digits, and renames it when complete.
const char D3ODIV_LANFREE_TEMP_PREFIX[] = ".zo-part-";
// The transient name under which diffs used to be generated; a successful diff backup
// leaves no file of that name in its directory.
const char D3ODIV_LANFREE_STALE_DIFF[] = "diff_file";

// Milliseconds of the wall clock; an empty function means the real one.
typedef std::function<int64_t()> D3ODivMsClock;

// The last component of a path, as the copy in the LAN-free directory is named.
std::string D3ODivLanfreeBaseName(const std::string& path);

// Copies src_file to dest_file in 2 MiB blocks, sending a progress record
// {copied so far, copied since the last record, TRANSMITTING} on socket_fd whenever
// more than 3000 ms passed since the last one. The source is only read (a missing one
// fails); the destination is created with its parent directories, written in place and
// then cut to the copied length (never emptied first). Returns 0, or 63 (open), 65 (read),
// 66 (write) -- these two after a {0, 0, TRANS_FAILED} record --, 24 (a progress record
// could not be sent) or 240.
int D3ODivLanfreeCopyFile(int socket_fd, const std::string& src_file,
                          const std::string& dest_file, const D3ODivMsClock& now_ms = nullptr);

// Copies a backup file onto a volume a restore has just created, as above, except that
// the volume's old content is dropped first (never cut to 0 on a device) and every block
// goes through a D3ODivRestoreWriter with max_end and data_budget: zero pages stay holes,
// and a file past those bounds fails with 63 (no record sent for it); one that would take
// the volume's file system below its reserve fails with 200 (after a TRANS_FAILED record).
// With whole_device, dest_file is a block device restored in place: opened alone and
// written whole (D3ODivDeviceFill), zeros past the copy to its end.
int D3ODivLanfreeRestoreCopy(int socket_fd, const std::string& src_file,
                             const std::string& dest_file, uint64_t max_end, uint64_t data_budget,
                             const D3ODivMsClock& now_ms = nullptr, bool whole_device = false);

// Writes the blocks of backup_file that differ (by MD5) from the block at the same
// offset of full_file (a path naming the previous full backup's file, opened already;
// "" when that backup lacks it: every block is stored) into diff_file and lists them in
// bitmap_file (both rewritten from their start). full_backup_file names the previous
// file in log lines. A backup file shorter than the full backup cannot be expressed and
// fails. Returns 0, or 63 (open), 65 (read), 66 (write), 240 (memory).
int D3ODivLanfreeWriteDiff(const std::string& full_backup_file, const std::string& full_file,
                           const std::string& backup_file, const std::string& diff_file,
                           const std::string& bitmap_file);

// A LAN-free directory as the copy works in it: held at fd (reached on the LUN by
// descriptor, D3ODivLunPlace), and its path, which records and log lines name. A
// previous full backup's directory that is not there has no descriptor.
struct D3ODivLanfreeDir {
  std::string path;
  D3ODivFd fd;
};

// Makes the LAN-free directory rel (components joined by "/") below the directory held
// at base_fd, whose path is base: each component is opened beneath the one before, no
// link followed and no other mount entered, and a missing one is made there (0750),
// recorded in record (begun by the caller) before it is made and again with its
// identity once made: the undo removes every directory the request made, deepest
// first, each only when empty and still that directory. *made holds the directory
// reached. False, logged, when one cannot be recorded or made, or something other than
// a directory (a link) is on the way.
bool D3ODivLanfreeMakeDir(int base_fd, const std::string& base, const std::string& rel,
                          D3ODivRestoreJournal& record, D3ODivFd* made);

// Makes the file name of the LAN-free directory dir through write(path), called with a
// new file of a temporary name, then renamed to name: whatever is there (a link, a FIFO,
// an older file) is replaced, never written through. Each name is recorded in record
// (begun by the caller) before it is made; what was there is first moved aside under
// a recorded name. Every file is made and renamed at the directory's descriptor. The
// caller's undo removes the new files and puts the old ones back; its record's end
// (Done) removes the old ones.
bool D3ODivLanfreeWriteFile(const D3ODivLanfreeDir& dir, const std::string& name,
                            D3ODivRestoreJournal& record,
                            const std::function<bool(const std::string&)>& write);

// The LAN-free copy of a backup into backup_dir (made by the caller): every chain file,
// or only the newest of each chain when it becomes a diff against the previous full
// backup in prev_full (a path without a descriptor: that point is not there, every
// block is stored). Every file is made, renamed and read at those directories'
// descriptors, never through their paths. Each file is made under a temporary name
// and renamed when complete, each name recorded in a record of interrupted work in
// record_dir (d3odiv_agent_op_restore_journal.h) before the file or the rename is made;
// a failure removes what the backup made (its temporary files and the files it already
// renamed) and puts back what they replaced (an older file under a final name is moved
// aside first), and the record goes only when that succeeded. A diff is renamed before
// its bitmap: a bitmap never stands beside a file that is not its diff. Unless
// external_snap, the copy of each chain's newest file (which holds the internal
// snapshot) is reverted to snapshot_name when the disk is qcow2 (D3ODivRevertCopy);
// a disk of another format and the copies of backing files stay byte copies. Ends
// with one closing record
// {0, 0, TRANSMITTED or TRANS_FAILED} on socket_fd. error_code is the request's result
// code: every step stores its own code there, a failing step a nonzero one (302 for a
// failed revert, 68 when two copies would get the same name). Returns error_code.
// record, when given, is the request's record already begun (it may name the directory
// and the definition the request made first); it ends with the backup. An empty
// record_dir is the agent's own record directory.
uint64_t D3ODivLanfreeBackup(int socket_fd, const D3ODivDiskChainList& disk_chains,
                             const std::string& snapshot_name, const D3ODivLanfreeDir& backup_dir,
                             const D3ODivLanfreeDir& prev_full, bool external_snap,
                             uint64_t& error_code, const D3ODivMsClock& now_ms = nullptr,
                             const std::string& record_dir = "",
                             D3ODivRestoreJournal* record = nullptr);

// The replay's steps of LAN-free and dedup backups (d3odiv_agent_op_lanfree_steps.cpp;
// d3odiv_agent_op_record_replay.h), each on a recorded directory opened as exactly that
// path: never through a link or a directory swapped in. While a LUN's directory is not
// there the record stays; a pool's directory that is not there went with its mount.
// A temporary or final file the backup made (kPartFile, kFinalFile), removed.
void D3ODivUndoLanfreeFile(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A directory the backup made (kMadeDir), removed once empty, unless a newer step says
// someone else made it.
void D3ODivUndoMadeDir(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A file moved aside (kAside): put back by the undo (over the new file of that name,
// should one still be there), removed once the work completed.
void D3ODivPutAsideBack(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
void D3ODivRemoveAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// dir lies below the mount base of the dedup pools: a dedup backup's.
bool D3ODivLanfreeDirInPool(const std::string& dir);

#endif  // SRC_D3ODIV_AGENT_OP_LANFREE_H_
