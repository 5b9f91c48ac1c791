// The directory copy task.
#include "bs_dir_copy.h"

#include "bs_copy_thread.h"

#include <cstdio>
#include <vector>

#include "bl_log_manager.h"
#include "bs_fs_helper.h"
#include "bs_path_helper.h"

namespace bs {

// Copies a whole directory tree by walking the source listing depth first and handing the regular
// files, one at a time, to a single BsFileCopy that this object owns. CpDir runs the walk on the
// calling thread or on _thread; in both cases runCopy prepares the separators and the target root,
// then doCopy recurses. _stop_flag carries a stop request into the walk, and _result, guarded by
// its mutex, carries the outcome to QuerySpeed. BsStatusIOF is the normal end of a walk, not an
// error.
BsDirCopy::BsDirCopy(BsFileSystem* src_fs, BsFileSystem* dst_fs)
    : _src_fs(src_fs), _dst_fs(dst_fs), _calc(nullptr), _limit(nullptr), _stop_flag(false),
      _result(BsStatusOk), _file_copy(new BsFileCopy(src_fs, dst_fs)), _src_sep("/"),
      _dst_sep("/") {}

// The join must come before the delete, because the walk on _thread still uses _file_copy. The two
// file systems are left alone here.
BsDirCopy::~BsDirCopy() {
  _stop_flag = true;
  if (_thread.joinable()) _thread.join();
  delete _file_copy;
}

// The file task adds the copied bytes to calc, while this object only queries it, so both need the
// same pointer.
void BsDirCopy::SetSpeedCalactor(BsSpeedCalactor* calc) {
  _calc = calc;
  _file_copy->SetSpeedCalactor(calc);
}

void BsDirCopy::SetSpeedLimiter(BsSpeedLimit* limit) {
  _limit = limit;
  _file_copy->SetSpeedLimiter(limit);
}

BsStatus BsDirCopy::Stop() {
  // The walk's flag is set before the file task's. A file cut short is reported like a finished
  // one, so the walk must already see its own flag when that file returns, or it would start the
  // next one.
  _stop_flag = true;
  _file_copy->Stop();
  // Waits for a background walk to end; a walk on a caller's own thread is not waited for.
  if (_thread.joinable()) _thread.join();
  return BsStatusOk;
}

BsStatus BsDirCopy::QuerySpeed(int64_t& size, int64_t& speed) {
  // The kept result goes out before any figures. Once a walk has ended, this is BsStatusIOF or the
  // error that ended it, and size and speed stay untouched.
  BsStatus kept = result();
  if (kept.Failure()) return kept;
  if (_calc == nullptr) return BsStatus(BS_ERROR_NOT_SUPPORT, "speed calctor is not define.");
  _calc->Query(size, speed);
  CommonLog(2, 0, "", "", __FILE__, __LINE__, "QuerySpeed", "query speed %ld %ld\n",
            static_cast<long>(size), static_cast<long>(speed));
  return BsStatusOk;
}

BsStatus BsDirCopy::CpDir(const std::string& src_dir, const std::string& dst_dir,
                          bool failIfExist, bool sync) {
  // With sync true the walk runs in the background and the returned status tells only whether the
  // thread started; with false the call blocks until the walk has ended.
  if (!sync) return runCopy(src_dir, dst_dir, failIfExist);
  // An earlier walk clears the flag and stores its result as it ends, so it must be over before
  // both are reset below. Assigning to a std::thread that is still joinable would also terminate
  // the process.
  if (_thread.joinable()) _thread.join();
  _stop_flag = false;
  setResult(BsStatusOk);
  const BsStatus started = StartCopyThread(_thread, doSyncCopy, this, src_dir, dst_dir, failIfExist);
  if (started.Failure()) setResult(started);
  return started;
}

void BsDirCopy::doSyncCopy(BsDirCopy* self, std::string src_dir, std::string dst_dir,
                           bool failIfExist) {
  // The status can be dropped because runCopy has already stored it. The strings are taken by
  // value, so the caller's may go away meanwhile.
  self->runCopy(src_dir, dst_dir, failIfExist);
}

BsStatus BsDirCopy::runCopy(const std::string& src_dir, const std::string& dst_dir,
                            bool failIfExist) {
  setResult(BsStatusOk);
  // A Stop of an earlier walk may still sit in the file task. Any Stop from
  // here on sets this task's flag, which the walk checks before every file,
  // and the file task's, which no file start clears.
  _file_copy->clearStop();
  BsStatus status = BsFsHelper(_src_fs).GetSeparator(_src_sep);
  if (status.Ok()) status = BsFsHelper(_dst_fs).GetSeparator(_dst_sep);
  std::string dst_root;
  if (status.Ok()) {
    // The last part of src_dir is kept: copying /data/set into /backup fills /backup/set.
    dst_root = path_helper::CombinePath(dst_dir, path_helper::BaseName(src_dir, "/"), _dst_sep);
    status = doMkDir(dst_root);
  }
  if (status.Ok()) status = doCopy(src_dir, dst_root, failIfExist);
  // Whatever Stop came has been served by this walk.
  _stop_flag = false;
  setResult(status);
  CommonLog(2, 0, "", "", __FILE__, __LINE__, "CpDir", "do dir copy %s->%s result: %u\n",
            src_dir.c_str(), dst_dir.c_str(), static_cast<unsigned>(status.ErrorCode()));
  return status;
}

// Returns BsStatusIOF when the directory is done, empty or stopped; any other status ends the
// whole walk at the first error, and what was copied before it stays.
BsStatus BsDirCopy::doCopy(const std::string& src_dir, const std::string& dst_dir,
                           bool failIfExist) {
  std::vector<DirChild> children;
  BsStatus status = _src_fs->GetChildren(src_dir, children);
  if (status.Failure()) return status;
  for (const DirChild& child : children) {
    if (_stop_flag) return BsStatusIOF;
    // A name from a (possibly remote) listing must not lead out of the tree.
    if (!IsPlainEntryName(child.fname, _src_sep) || !IsPlainEntryName(child.fname, _dst_sep)) {
      // The name must be plain under both separators: a\b is one name on Linux but two path parts
      // on a Windows target.
      status = BsStatus(BS_ERROR_PARAM, "bad entry name(%s) in %s", child.fname.c_str(),
                        src_dir.c_str());
      CommonLog(4, 0, "", "", __FILE__, __LINE__, "doCopy", "%s\n", status.ErrorDesc().c_str());
      return status;
    }
    std::string src_path = path_helper::CombinePath(src_dir, child.fname, _src_sep);
    std::string dst_path = path_helper::CombinePath(dst_dir, child.fname, _dst_sep);
    if (child.ModeIs(BS_MODE_DIR)) {
      status = doMkDir(dst_path);
      if (status.Failure()) {
        CommonLog(4, 0, "", "", __FILE__, __LINE__, "doCopy", "do mkdir %s failed:%s\n",
                  dst_path.c_str(), status.ErrorDesc().c_str());
        return status;
      }
      status = doCopy(src_path, dst_path, failIfExist);
      // A stopped subdirectory also gives BsStatusIOF; the flag check at the top of the loop then
      // ends this level too.
      if (status != BsStatusIOF) return status;
    } else if (child.ModeIs(BS_MODE_REG)) {
      status = doFileCopy(src_path, dst_path, failIfExist);
      if (status.Failure()) {
        CommonLog(4, 0, "", "", __FILE__, __LINE__, "doCopy", "do copyFile %s failed:%s\n",
                  dst_path.c_str(), status.ErrorDesc().c_str());
        return status;
      }
    }
    // Links, devices, pipes and sockets are not copied.
  }
  return BsStatusIOF;
}

BsStatus BsDirCopy::doMkDir(const std::string& path) {
  BsFileAttr attr;
  // A failed GetAttr is taken as "not there", and MkDir reports the real trouble if there is one.
  // An existing directory is accepted, so a copy merges into it.
  if (_dst_fs->GetAttr(path, attr).Failure()) return _dst_fs->MkDir(path, true);
  if (attr.ModeIs(BS_MODE_DIR)) return BsStatusOk;
  return BsStatus(BS_ERROR_EXIST, "exist file with same name %s", path.c_str());
}

BsStatus BsDirCopy::doFileCopy(const std::string& src_path, const std::string& dst_path,
                               bool failIfExist) {
  fprintf(stdout, "cpfile %s->%s\n", src_path.c_str(), dst_path.c_str());
  BsFileAttr attr;
  if (_dst_fs->GetAttr(dst_path, attr).Ok() && failIfExist) {
    return BsStatus(BS_ERROR_EXIST, "file(%s) already exist.", dst_path.c_str());
  }
  // Passing sync false keeps the copy on the walk's thread, so files go one after another.
  BsStatus status = _file_copy->CpFile(src_path, dst_path, BS_FILE_CREATE | BS_FILE_TRUNCATE, false);
  // The file task ends a good copy with BsStatusIOF, which doCopy would take for a failure.
  if (status == BsStatusIOF) return BsStatusOk;
  return status;
}

void BsDirCopy::setResult(const BsStatus& status) {
  std::lock_guard<std::mutex> lock(_result_mutex);
  _result = status;
}

BsStatus BsDirCopy::result() {
  std::lock_guard<std::mutex> lock(_result_mutex);
  return _result;
}

}  // namespace bs
