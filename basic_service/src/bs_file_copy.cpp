// The file copy task and its owning guard.
#include "bs_file_copy.h"

#include "bs_copy_thread.h"

namespace bs {

BsFileCopy::BsFileCopy(BsFileSystem* src_fs, BsFileSystem* dst_fs)
    : _src_fs(src_fs), _dst_fs(dst_fs), _calc(nullptr), _limit(nullptr), _stop_flag(false),
      _result(BsStatusOk) {}

BsFileCopy::~BsFileCopy() { stopAndJoin(); }

void BsFileCopy::stopAndJoin() {
  _stop_flag = true;
  if (_thread.joinable()) _thread.join();
}

BsStatus BsFileCopy::Stop() {
  _stop_flag = true;
  return BsStatusOk;
}

BsStatus BsFileCopy::QuerySpeed(int64_t& size, int64_t& speed) {
  BsStatus kept = result();
  if (kept.Failure()) return kept;
  if (_calc == nullptr) return BsStatus(BS_ERROR_NOT_SUPPORT, "speed calctor is not define.");
  _calc->Query(size, speed);
  return BsStatusOk;
}

BsStatus BsFileCopy::CpFile(const std::string& src_fname, const std::string& dst_fname,
                            int32_t flag, bool sync) {
  if (!sync) return runCopy(src_fname, dst_fname, flag);
  if (_thread.joinable()) _thread.join();
  // Cleared only once the earlier copy has ended, so a Stop meant for it
  // cannot leak into this one; the thread itself clears nothing, so a Stop
  // that comes right after this call is not lost.
  _stop_flag = false;
  setResult(BsStatusOk);
  const BsStatus started = StartCopyThread(_thread, doSync, this, src_fname, dst_fname, flag);
  if (started.Failure()) setResult(started);
  return started;
}

void BsFileCopy::SetSpeedCalactor(BsSpeedCalactor* calc) { _calc = calc; }

void BsFileCopy::SetSpeedLimiter(BsSpeedLimit* limit) { _limit = limit; }

void BsFileCopy::updateSize(int64_t size) {
  if (_calc != nullptr) _calc->AddSize(size);
  if (_limit != nullptr) _limit->Apply(size);
}

void BsFileCopy::doSync(BsFileCopy* self, std::string src_fname, std::string dst_fname,
                        int32_t flag) {
  // The body of a background copy, through the virtual CpFile that a subclass
  // may replace; the kept result carries its status.
  self->CpFile(src_fname, dst_fname, flag, false);
}

BsStatus BsFileCopy::runCopy(const std::string& src_fname, const std::string& dst_fname,
                             int32_t flag) {
  setResult(BsStatusOk);
  FileSeqReader* reader = nullptr;
  FileSeqWriter* writer = nullptr;
  BsStatus status = BsStatusOk;
  // A Stop asked before the copy began ends it before anything is opened.
  if (!_stop_flag) {
    status = _src_fs->MakeSeqReader(src_fname, reader);
    if (status.Ok()) status = _dst_fs->MakeSeqWriter(dst_fname, flag, writer);
    if (status.Ok()) status = doFileCopy(reader, writer);
    if (status == BsStatusIOF) status = writer->Done();
  }
  delete reader;
  delete writer;
  // Whatever Stop came has been served by this copy.
  _stop_flag = false;
  BsStatus final_status = status.Ok() ? BsStatusIOF : status;
  setResult(final_status);
  return final_status;
}

BsStatus BsFileCopy::doFileCopy(FileSeqReader* reader, FileSeqWriter* writer) {
  std::string chunk;
  while (!_stop_flag) {
    // A reader may succeed without touching the chunk (a remote error record
    // with code 0): the last chunk must not go out twice.
    chunk.clear();
    BsStatus status = reader->Read(chunk);
    if (status.Failure()) return status;
    updateSize(static_cast<int64_t>(chunk.size()));
    status = writer->Write(chunk.data(), chunk.size());
    if (status.Failure()) return status;
  }
  return BsStatusOk;
}

void BsFileCopy::setResult(const BsStatus& status) {
  std::lock_guard<std::mutex> lock(_result_mutex);
  _result = status;
}

BsStatus BsFileCopy::result() {
  std::lock_guard<std::mutex> lock(_result_mutex);
  return _result;
}

BsFileCopyGuard::BsFileCopyGuard(BsFileSystem* src_fs, BsFileSystem* dst_fs, BsFileCopy* file_copy)
    : _src_fs(src_fs), _dst_fs(dst_fs), _file_copy(file_copy), _calc(nullptr), _limit(nullptr) {}

BsFileCopyGuard::~BsFileCopyGuard() {
  delete _file_copy;
  _file_copy = nullptr;
  delete _src_fs;
  _src_fs = nullptr;
  delete _dst_fs;
  _dst_fs = nullptr;
  delete _calc;
  _calc = nullptr;
  delete _limit;
  _limit = nullptr;
}

void BsFileCopyGuard::SetSpeedCalactor(BsSpeedCalactor* calc) { _calc = calc; }

void BsFileCopyGuard::SetSpeedLimiter(BsSpeedLimit* limit) { _limit = limit; }

BsFileCopy* BsFileCopyGuard::Get() { return _file_copy; }

}  // namespace bs
