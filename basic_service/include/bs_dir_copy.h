// bs::BsDirCopy copies a directory tree from one bs::BsFileSystem into a
// directory of another, as a subdirectory of the same name, depth first,
// through one owned bs::BsFileCopy. Runs in the calling thread or on its own
// thread. Owns neither file system, calculator nor limiter.
#ifndef BS_DIR_COPY_H
#define BS_DIR_COPY_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "bs_file_copy.h"
#include "bs_fs.h"
#include "bs_speed.h"
#include "bs_status.h"

namespace bs {

class BsDirCopy {
 public:
  BsDirCopy(BsFileSystem* src_fs, BsFileSystem* dst_fs);
  // Stops the walk before its next entry (the file in hand is finished) and
  // waits for the thread.
  ~BsDirCopy();
  BsDirCopy(const BsDirCopy&) = delete;
  BsDirCopy& operator=(const BsDirCopy&) = delete;

  // Also handed to the owned file copy task, which counts and limits the bytes.
  void SetSpeedCalactor(BsSpeedCalactor* calc);
  void SetSpeedLimiter(BsSpeedLimit* limit);
  // Ends the walk after the chunk in hand and waits for the thread.
  BsStatus Stop();
  BsStatus QuerySpeed(int64_t& size, int64_t& speed);
  // Copies src_dir into dst_dir/<base name of src_dir>. failIfExist: an
  // existing target file ends the copy with 11709 instead of being
  // overwritten. sync as for BsFileCopy::CpFile; a completed copy is 778899.
  // A Stop is served as by BsFileCopy: by the walk that runs when it comes or
  // by the next walk in the calling thread; a background start voids it.
  BsStatus CpDir(const std::string& src_dir, const std::string& dst_dir, bool failIfExist,
                 bool sync);

 private:
  static void doSyncCopy(BsDirCopy* self, std::string src_dir, std::string dst_dir,
                         bool failIfExist);
  BsStatus runCopy(const std::string& src_dir, const std::string& dst_dir, bool failIfExist);
  BsStatus doCopy(const std::string& src_dir, const std::string& dst_dir, bool failIfExist);
  BsStatus doMkDir(const std::string& path);
  BsStatus doFileCopy(const std::string& src_path, const std::string& dst_path, bool failIfExist);
  void setResult(const BsStatus& status);
  BsStatus result();

  BsFileSystem* _src_fs;
  BsFileSystem* _dst_fs;
  BsSpeedCalactor* _calc;
  BsSpeedLimit* _limit;
  std::thread _thread;
  std::atomic<bool> _stop_flag;
  std::mutex _result_mutex;  // guards _result between the walking thread and queries
  BsStatus _result;
  BsFileCopy* _file_copy;
  // Written by the walk only, at the start of each copy.
  std::string _src_sep;
  std::string _dst_sep;
};

}  // namespace bs

#endif  // BS_DIR_COPY_H
