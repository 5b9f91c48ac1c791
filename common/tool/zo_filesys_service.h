// The agent's doors to the file-system service: each function works on the
// local host when addr is empty, otherwise through the remote file service
// on the proxy at addr:port, turns the service's status into a bool (or a
// string) and logs every failure into the agent's log.
//
// The copy functions start a copy on the task's own thread and hand the task
// and both file systems to the caller, who destroys the task first (it waits
// for the copy thread), then the two file systems. On false all three are null.
#ifndef COMMON_TOOL_ZO_FILESYS_SERVICE_H_
#define COMMON_TOOL_ZO_FILESYS_SERVICE_H_

#include <string>
#include <vector>

#include "bs_dir_copy.h"
#include "bs_file_copy.h"
#include "bs_fs.h"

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

#endif  // COMMON_TOOL_ZO_FILESYS_SERVICE_H_
