// File-system command wrappers of the agent (mount, unmount, mount test, mkfs, move,
// copy, delete, SCSI rescan), the occupied-size walker, and the agent's doors to the
// file-system service.
//
// Every wrapper runs its program with an argument vector and no shell, so paths from
// requests can never change what runs; a wrapper is judged by what it reports through
// the program's exit status and, where it matters, by checking the effect afterwards.
#ifndef COMMON_TOOL_ZO_FILESYS_H_
#define COMMON_TOOL_ZO_FILESYS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bs_dir_copy.h"
#include "bs_file_copy.h"
#include "bs_fs.h"

// True only when the file or directory moved: rename(2), or `mv` (across devices) exiting
// 0 with the destination present afterwards. A directory `dest` receives source's last
// component, as `mv` does.
bool Move(const std::string& source, const std::string& dest);
bool DirCopy(const std::string& source, const std::string& dest);
bool FileCopy(const std::string& source, const std::string& dest);
// True when `rm -rf` succeeded and nothing is left at the path.
bool DirDelete(const std::string& dir_to_del);
bool Mkdir(const std::string& path);
bool MkdirWithP(const std::string& path);
// True only when the directory is no longer a mount point afterwards.
bool Umount(const std::string& mount_path);
// True when `mountpoint` says the directory is a mount point (exit status 0).
bool Mounted(const std::string& mount_path);
// Mounts an ext4 device; true when dest is a mount point afterwards.
bool Mount(const std::string& source, const std::string& dest);
// Runs "<script_path>/rescan-scsi-bus -r -i" with bash.
bool RescanLun(const std::string& script_path);
bool Mkfs(const std::string& disk_path, const std::string& format);

// Occupied bytes (st_blocks * 512) of the path itself, links followed.
bool GetPathItselfOccupyDiskSize(const std::string& path, uint64_t& size);
// Occupied bytes of the path and everything below it; entries whose name begins with '.'
// are skipped; at the first level, entries whose path contains an exclude text too.
// Walked by descriptors: a symbolic link counts as itself (never what it names, the path
// itself included), a directory where another file system is mounted adds nothing, and
// devices, FIFOs and sockets add nothing. False when an entry cannot be examined or the
// tree is more than 256 levels deep.
bool GetPathRecursiveOccupyDiskSize(const std::string& path, uint64_t& size,
                                    const std::vector<std::string>* exclude = nullptr);
// The same for the directory open at dir_fd (which path names in log lines), counted
// from that descriptor: what its name leads to now is never looked up.
bool GetDirRecursiveOccupyDiskSizeAt(int dir_fd, const std::string& path, uint64_t& size);
// The path with the symbolic links among its directories replaced by their targets.
bool GetRealDirPath(const std::string& path, std::string& real_path);
// True when the file system of dest_dir has more free bytes than file_to_move holds;
// false when its free bytes cannot be read.
bool CheckStorageSpace(const std::string& file_to_move, const std::string& dest_dir);
// True when anything exists at path.
bool IsDirExist(const std::string& path);

// The file-system service: each function works on the local host when addr is empty,
// otherwise through the remote file service on the proxy at addr:port, turns the
// service's status into a bool (or a string) and logs every failure into the agent's log.
//
// The copy functions start a copy on the task's own thread and hand the task and both
// file systems to the caller, who destroys the task first (it waits for the copy
// thread), then the two file systems. On false all three are null.

// The file system's os type ("linux" locally); "" on failure.
std::string GetProxyOsType(const std::string& addr, int port);
// lstat-like: a link describes itself.
bool GetAttr(const std::string& addr, int port, const std::string& path, bs::BsFileAttr& attr);
// True when path exists and its file-type bits (mode & 0xF000) equal type.
bool IsSomeType(const std::string& addr, int port, const std::string& path, int type);
bool IsDir(const std::string& addr, int port, const std::string& path);
bool IsReg(const std::string& addr, int port, const std::string& path);
// One level of path ("/" when empty) appended to children; a path that is no
// directory is success with nothing appended.
bool ScanPath(const std::string& address, int port, const std::string& path,
              std::vector<bs::DirChild>& children);
// Copies the local src_dir into dst_parent_dir/<its base name> on the destination.
bool CopyDir(const std::string& src_dir, const std::string& dst_addr, int dst_port,
             const std::string& dst_parent_dir, bs::BsFileSystem*& src_fs,
             bs::BsFileSystem*& dst_fs, bs::BsDirCopy*& dir_copy_handle);
// Copies the local src_file to dst_parent_dir + separator + its file name,
// the separator being "\" on a windows destination.
bool CopyFile(const std::string& src_file, const std::string& dst_addr, int dst_port,
              const std::string& dst_parent_dir, bs::BsFileSystem*& src_fs,
              bs::BsFileSystem*& dst_fs, bs::BsFileCopy*& file_copy_handle);

#endif  // COMMON_TOOL_ZO_FILESYS_H_
