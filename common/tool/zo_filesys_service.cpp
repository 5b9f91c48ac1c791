// The agent's file-system functions over the file-system service.
#include "zo_filesys_service.h"

#include <memory>

#include "bl_log_manager.h"
#include "bs_fs_maker.h"

namespace {

const int kModule = 8;
const char kSource[] = "zo_filesys";

// A macro rather than a function, so __LINE__ gives the line of the failing call. The caller
// passes func by hand, and the remaining arguments are a printf-style format and its values.
#define FSS_LOG(func, ...) CommonLog(4, kModule, "", "", kSource, __LINE__, func, __VA_ARGS__)

// A new local file system for an empty address, else a remote one for the proxy.
bs::BsFileSystem* ChooseFs(const std::string& addr, int port) {
  // The address alone makes the choice, so port is ignored for a local file system. Either way the
  // caller owns the object.
  if (addr.empty()) return new bs::BsFileSystem();
  bs::BsFileSystem* fs = nullptr;
  bs::BsFsMaker::MakeGrpcNetFs(addr, port, fs);
  return fs;
}

// Takes the pointers by reference so that the caller's own variables become null, as the copy
// functions promise on failure. Call it after the copy task is deleted, because the task works
// through both objects.
void Release(bs::BsFileSystem*& src_fs, bs::BsFileSystem*& dst_fs) {
  delete src_fs;
  src_fs = nullptr;
  delete dst_fs;
  dst_fs = nullptr;
}

}  // namespace

std::string GetProxyOsType(const std::string& addr, int port) {
  // A file system is made for this one call and destroyed on whichever return is taken, so nothing
  // carries over to the next call.
  std::unique_ptr<bs::BsFileSystem> fs(ChooseFs(addr, port));
  bs::FsInfo info;
  bs::BsStatus status = fs->GetFsInfo(info);
  if (status.Failure()) {
    FSS_LOG("GetProxyOsType", "GetFsInfo failed! error_code = %d, error_desc = %s",
            status.ErrorCode(), status.ErrorDesc().c_str());
    return std::string();
  }
  return info.os_type;
}

bool GetAttr(const std::string& addr, int port, const std::string& path, bs::BsFileAttr& attr) {
  std::unique_ptr<bs::BsFileSystem> fs(ChooseFs(addr, port));
  bs::BsStatus status = fs->GetAttr(path, attr);
  if (status.Failure()) {
    FSS_LOG("GetAttr", "GetAttr failed! path = %s, error_code = %d, error_desc = %s", path.c_str(),
            status.ErrorCode(), status.ErrorDesc().c_str());
    return false;
  }
  return true;
}

// False covers both a different type and a failed lookup, so it does not prove that the path
// exists. A failed lookup leaves two log lines, one from GetAttr and one from here. A symbolic
// link to a directory is not a directory for IsDir, because the link itself is examined.
bool IsSomeType(const std::string& addr, int port, const std::string& path, int type) {
  bs::BsFileAttr attr;
  if (!GetAttr(addr, port, path, attr)) {
    FSS_LOG("IsSomeType", "GetAttr failed! addr = %s, port = %d, path = %s", addr.c_str(), port,
            path.c_str());
    return false;
  }
  return attr.ModeIs(type);
}

bool IsDir(const std::string& addr, int port, const std::string& path) {
  return IsSomeType(addr, port, path, bs::BS_MODE_DIR);
}

bool IsReg(const std::string& addr, int port, const std::string& path) {
  return IsSomeType(addr, port, path, bs::BS_MODE_REG);
}

bool ScanPath(const std::string& address, int port, const std::string& path,
              std::vector<bs::DirChild>& children) {
  std::unique_ptr<bs::BsFileSystem> fs(ChooseFs(address, port));
  std::string real_path = path.empty() ? "/" : path;
  // An empty path means the root, which is listed without looking up its type first.
  if (!path.empty()) {
    bs::BsFileAttr attr;
    bs::BsStatus status = fs->GetAttr(real_path, attr);
    if (status.Failure()) {
      FSS_LOG("ScanPath", "GetAttr failed! real_path = %s, error_code = %d, error_desc = %s",
              real_path.c_str(), status.ErrorCode(), status.ErrorDesc().c_str());
      return false;
    }
    // True therefore does not tell the caller that path is a directory, and an empty result may
    // also mean a plain file.
    if (!attr.ModeIs(bs::BS_MODE_DIR)) return true;
  }
  bs::BsStatus status = fs->GetChildren(real_path, children);
  if (status.Failure()) {
    FSS_LOG("ScanPath", "GetChildren failed! real_path = %s, error_code = %d, error_desc = %s",
            real_path.c_str(), status.ErrorCode(), status.ErrorDesc().c_str());
    return false;
  }
  return true;
}

bool CopyDir(const std::string& src_dir, const std::string& dst_addr, int dst_port,
             const std::string& dst_parent_dir, bs::BsFileSystem*& src_fs,
             bs::BsFileSystem*& dst_fs, bs::BsDirCopy*& dir_copy_handle) {
  // The three pointers are overwritten without deleting what they held, so the caller must not
  // pass in objects it still owns.
  src_fs = new bs::BsFileSystem();
  dst_fs = ChooseFs(dst_addr, dst_port);
  dir_copy_handle = new bs::BsDirCopy(src_fs, dst_fs);
  // Success means that the copy was started, not that it has finished. The caller must keep the
  // task and both file systems alive while it runs.
  bs::BsStatus status = dir_copy_handle->CpDir(src_dir, dst_parent_dir, false, true);
  if (status.Failure()) {
    FSS_LOG("CopyDir",
            "CpDir failed! src_dir = %s, dst_parent_dir = %s, error_code = %d, error_desc = %s",
            src_dir.c_str(), dst_parent_dir.c_str(), status.ErrorCode(), status.ErrorDesc().c_str());
    // The task goes first: it uses both file systems until its thread ends.
    delete dir_copy_handle;
    dir_copy_handle = nullptr;
    Release(src_fs, dst_fs);
    return false;
  }
  return true;
}

bool CopyFile(const std::string& src_file, const std::string& dst_addr, int dst_port,
              const std::string& dst_parent_dir, bs::BsFileSystem*& src_fs,
              bs::BsFileSystem*& dst_fs, bs::BsFileCopy*& file_copy_handle) {
  src_fs = new bs::BsFileSystem();
  dst_fs = ChooseFs(dst_addr, dst_port);
  // Set before the first early return, so that a failed GetFsInfo also leaves all three pointers
  // null.
  file_copy_handle = nullptr;
  bs::FsInfo info;
  // The destination is asked before any task exists, because its os type decides how the target
  // path is joined. On failure there are only the two file systems to release.
  bs::BsStatus status = dst_fs->GetFsInfo(info);
  if (status.Failure()) {
    FSS_LOG("CopyFile", "GetFsInfo failed! error_code = %d, error_desc = %s", status.ErrorCode(),
            status.ErrorDesc().c_str());
    Release(src_fs, dst_fs);
    return false;
  }
  const std::string sep = info.os_type == "windows" ? "\\" : "/";
  // The source is local, so only '/' separates its components. With src_file "/data/a.img" and
  // dst_parent_dir "D:\bak" on windows, name is "a.img" and dst_file is "D:\bak\a.img". A src_file
  // without a slash is used whole.
  size_t slash = src_file.rfind('/');
  std::string name = slash == std::string::npos ? src_file : src_file.substr(slash + 1);
  std::string dst_file = dst_parent_dir + sep + name;
  file_copy_handle = new bs::BsFileCopy(src_fs, dst_fs);
  status = file_copy_handle->CpFile(src_file, dst_file, BS_FILE_CREATE | BS_FILE_TRUNCATE, true);
  if (status.Failure()) {
    FSS_LOG("CopyFile", "CpFile failed! src_file = %s, dst_file = %s, error_code = %d, error_desc = %s",
            src_file.c_str(), dst_file.c_str(), status.ErrorCode(), status.ErrorDesc().c_str());
    // Same order as in CopyDir: the task goes before the file systems it uses.
    delete file_copy_handle;
    file_copy_handle = nullptr;
    Release(src_fs, dst_fs);
    return false;
  }
  return true;
}
