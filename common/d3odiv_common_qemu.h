// qemu-img command functions and the newest-backup-directory lookup of the protocol's
// common module (d3odiv_common). qemu-img always runs with an argument vector and no
// shell, so paths and snapshot names reach it as single arguments whatever they hold.
#ifndef COMMON_D3ODIV_COMMON_QEMU_H_
#define COMMON_D3ODIV_COMMON_QEMU_H_

#include <cstdint>
#include <string>
#include <vector>

// Runs argv with at most five attempts, one second apart; an attempt succeeds only when
// the program exited with status 0. Logs "exec cmd: <argv joined by blanks>" per attempt
// and the captured output of each failed one.
bool ExecQemuArgv(const std::vector<std::string>& argv);

// Seconds each header-only qemu-img run (info, rebase -u: nothing but the image's header
// is read or written) may take before it is killed and fails; 120 until set, at least 1.
// A file that blocks (a hung export, a FIFO swapped in) holds its request no longer.
void SetQemuHeaderTimeLimit(int seconds);

// ExecQemuArgv for a header-only run, under that time limit.
bool ExecQemuHeaderArgv(const std::vector<std::string>& argv);

// The command-line form: cmd is split at blanks into an argument vector (no shell, no
// quoting) and run as ExecQemuArgv does; the log line shows cmd as given.
bool ExecQemuCmd(std::string cmd);

// "qemu-img rebase -u -f <diskFormat> -b <backingFile> -F <format> <diskFile>" (a
// header-only run): replaces the backing file name recorded in diskFile. qemu-img needs
// the backing format with -u; when backingFormat is empty it is probed from backingFile (a
// relative name is taken relative to diskFile's directory, as qemu-img does). True at once
// for an empty backingFile.
bool RebaseBackingstore(std::string backingFile, std::string diskFile,
                        std::string backingFormat = std::string(),
                        std::string diskFormat = "qcow2");

// "qemu-img commit -f qcow2 <diskFile>": writes the overlay's changes into its backing file.
bool CommitOverlay(std::string diskFile);

// Checks and repairs dest_path, reverts it to the internal snapshot snapshot_name and,
// when that worked, deletes the snapshot. dest_path is opened as qcow2 without its
// backing file ("json:" image options where a subcommand takes no format option), so
// no other file is opened. One revert at a time in the process.
bool RevertToInternalSnapshot(const std::string dest_path, const std::string snapshot_name);

// What "qemu-img info --output=json" reports of one image: its format and the backing
// file it records, by the name written in the image, by that name as qemu-img resolves
// it (relative to the image's directory) and by its format. Fields not reported are "".
struct QemuImageInfo {
  std::string format;
  std::string backing_name;
  std::string backing_full;
  std::string backing_format;
};

// Reads the report that "qemu-img info --output=json" printed (its standard error may
// stand before it: the JSON object is the braced part). False when there is no JSON
// object, or when one of the fields above is there but not a text.
bool ParseQemuImageInfo(const std::string& output, QemuImageInfo* info);

// Runs "qemu-img info -U [-f format] --output=json image" (no -f when format is empty:
// the format is then probed) and parses its report. -U: a running VM holds a lock on
// its images. A header-only run. False when the run failed (its exit status or its time
// limit included) or the report could not be read; *output keeps what qemu-img printed,
// for the caller's log line.
bool QueryQemuImageInfo(const std::string& image, const std::string& format,
                        QemuImageInfo* info, std::string* output);

// The "format" that "qemu-img info --output=json" reports for image; empty on failure.
std::string ProbeImageFormat(const std::string& image);

// "qemu-img measure -O qcow2 --size <capacity>": the bytes a qcow2 file of that
// capacity takes when every cluster is allocated (no file is opened); -1 on failure.
int64_t Qcow2FullyAllocatedSize(uint64_t capacity);

// True only for the wait status of a normal exit with code 0.
bool CheckExecStatus(int status);

// cmd_line under /bin/sh with this process's standard descriptors, started by the spawner
// (bl_spawner.h); the raw wait status, -1 when it could not be run. Fixed command texts
// only.
int pox_system(const char* cmd_line);

// old_str without blanks, tabs and line feeds.
std::string RemoveSpace(const std::string& old_str);

// backup_dir + "/" + the sub-directory with the latest modification time (strictly
// later wins, so the first listed of equals; a time of 0 or earlier is never chosen);
// empty when there is none. A link that leads to a directory counts as one, with its
// target's time. No request reaches this form: see the descriptor form below.
std::string GetAbsApiBackupDir(const std::string& backup_dir);
// The same of the directory open at dir_fd, which backup_dir names: only its own
// sub-directories count, never a link to one (what a LUN query reads, where a link
// could lead outside the LUN).
std::string GetAbsApiBackupDirAt(int dir_fd, const std::string& backup_dir);

// The bare name of the first sub-directory of backup_dir that is not in dir_list; empty
// when there is none.
std::string GetAbsApiBackupDir(const std::string& backup_dir, std::vector<std::string>& dir_list);

#endif  // COMMON_D3ODIV_COMMON_QEMU_H_
