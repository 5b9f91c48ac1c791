// bs::BsFileCopy copies one file from one bs::BsFileSystem to another through
// a sequential reader and writer, in the calling thread or on a thread of its
// own, with an optional speed calculator and rate limiter. It owns neither
// file system, calculator nor limiter: they must outlive the task.
// bs::BsFileCopyGuard owns a task together with all of those and deletes the
// task first.
#ifndef BS_FILE_COPY_H
#define BS_FILE_COPY_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "bs_fs.h"
#include "bs_speed.h"
#include "bs_status.h"

namespace bs {

class BsFileCopy {
 public:
  BsFileCopy(BsFileSystem* src_fs, BsFileSystem* dst_fs);
  // Stops a background copy at its next chunk and waits for the thread.
  virtual ~BsFileCopy();
  BsFileCopy(const BsFileCopy&) = delete;
  BsFileCopy& operator=(const BsFileCopy&) = delete;

  // Asks a running copy to end after the chunk in hand; does not wait.
  virtual BsStatus Stop();
  // The kept result once a copy has ended (778899 when it completed or was
  // stopped); else 11710 without a calculator; else the calculator's figures.
  virtual BsStatus QuerySpeed(int64_t& size, int64_t& speed);
  // flag goes to the target's MakeSeqWriter. sync true: the copy runs on the
  // task's thread (after an earlier one has ended) and Ok is returned at once;
  // the thread runs CpFile with sync false. sync false: it runs here and its
  // final status is returned, 778899 when complete, never Ok.
  // A Stop is served by the copy that runs when it comes or, on an idle task,
  // by the next copy in the calling thread, which then opens nothing; a
  // background start voids the stops asked before it.
  virtual BsStatus CpFile(const std::string& src_fname, const std::string& dst_fname,
                          int32_t flag, bool sync);

  void SetSpeedCalactor(BsSpeedCalactor* calc);
  void SetSpeedLimiter(BsSpeedLimit* limit);

 protected:
  // Per chunk, before it is written: count it, then let the limiter hold it.
  virtual void updateSize(int64_t size);
  // Stops a background copy and waits for its thread. A subclass whose
  // objects run the base's background copy calls it first in its destructor,
  // since the copy calls virtual updateSize until then.
  void stopAndJoin();

 private:
  // The directory copy voids its own task's stops when its walk begins, since
  // the walk checks its own flag before every file.
  friend class BsDirCopy;
  void clearStop() { _stop_flag = false; }

  BsStatus runCopy(const std::string& src_fname, const std::string& dst_fname, int32_t flag);
  BsStatus doFileCopy(FileSeqReader* reader, FileSeqWriter* writer);
  static void doSync(BsFileCopy* self, std::string src_fname, std::string dst_fname, int32_t flag);
  void setResult(const BsStatus& status);
  BsStatus result();

  BsFileSystem* _src_fs;
  BsFileSystem* _dst_fs;
  BsSpeedCalactor* _calc;
  BsSpeedLimit* _limit;
  std::thread _thread;
  std::atomic<bool> _stop_flag;
  std::mutex _result_mutex;  // guards _result between the copying thread and queries
  BsStatus _result;
};

class BsFileCopyGuard {
 public:
  // Takes ownership of all three; src_fs and dst_fs must be distinct objects.
  BsFileCopyGuard(BsFileSystem* src_fs, BsFileSystem* dst_fs, BsFileCopy* file_copy);
  // Deletes the task (stopping and joining it), then the file systems, the
  // calculator and the limiter.
  ~BsFileCopyGuard();
  BsFileCopyGuard(const BsFileCopyGuard&) = delete;
  BsFileCopyGuard& operator=(const BsFileCopyGuard&) = delete;

  // Ownership only: hand the same pointer to the task through its own setter.
  void SetSpeedCalactor(BsSpeedCalactor* calc);
  void SetSpeedLimiter(BsSpeedLimit* limit);
  BsFileCopy* Get();

 private:
  BsFileSystem* _src_fs;
  BsFileSystem* _dst_fs;
  BsFileCopy* _file_copy;
  BsSpeedCalactor* _calc;
  BsSpeedLimit* _limit;
};

}  // namespace bs

#endif  // BS_FILE_COPY_H
