// The remote streams: one call per object, one message per Write or Read.
// A call is finished at most once; _done and the kept outcome see to that.
#include <cstring>

#include "bs_grpc_file.h"

namespace bs {

namespace {

// The outcome of a call finished because a message could not go out: never
// success, even when the peer ended the call with OK and no error record.
BsStatus FailedSendOutcome(const grpc::Status& status, const grpcnet::pCommonResp& resp) {
  // The peer's own error record comes first, since it tells more than the transport status. A
  // record with code 0 counts as no error and falls through to the checks below.
  if (resp.has_error() && resp.error().err_code() != 0) return CheckReturnValue(status, &resp);
  if (!status.ok()) {
    return BsStatus(BS_ERROR_NETWORK_ABNORMAL, "grpc error(%u): %s",
                    static_cast<unsigned>(status.error_code()), status.error_message().c_str());
  }
  return BsStatus(BS_ERROR_NETWORK_ABNORMAL, "grpc stream closed by peer");
}

const char kWriteAfterFinish[] = "grpc stream already finished";

}  // namespace

// ---- sequential writer ----

GrpcFileSeqWriter::GrpcFileSeqWriter(const std::string& addr)
    : _channel(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials())),
      _stub(grpcnet::DataService::NewStub(_channel)), _done(true) {}

// Ends a call left open, but its outcome is lost; a caller who needs it must call Done first.
// _done starts as true, so an object without Init has no null _writer touched here.
GrpcFileSeqWriter::~GrpcFileSeqWriter() {
  if (!_done) finish();
}

// WritesDone tells the peer that no more messages follow, and Finish then blocks for its answer.
// _resp is filled only by then, so it is checked last. Setting _done matters because gRPC allows
// one Finish per call.
BsStatus GrpcFileSeqWriter::finish() {
  _writer->WritesDone();
  grpc::Status status = _writer->Finish();
  _done = true;
  _finished = CheckReturnValue(status, &_resp);
  return _finished;
}

// A refused Write does not say why it failed; only Finish yields the reason. The outcome is kept
// so that later writes can repeat it.
BsStatus GrpcFileSeqWriter::afterFailedSend() {
  _writer->WritesDone();
  grpc::Status status = _writer->Finish();
  _done = true;
  _finished = FailedSendOutcome(status, _resp);
  return _finished;
}

BsStatus GrpcFileSeqWriter::Init(const std::string& fname, int flag) {
  _done = false;
  // The call uses _context and _resp until Finish, so they are members and not locals. As a
  // context serves one call, Init may run once per object.
  _writer = _stub->gSeqWrite(&_context, &_resp);
  grpcnet::pSeqWriterReq first;
  // The name and flag travel alone in the first message; the messages after it carry data.
  first.mutable_info()->set_fname(fname);
  first.mutable_info()->set_flag(flag);
  if (!_writer->Write(first)) return afterFailedSend();
  // _resp is still unfilled at this point, so success means that the message was taken for
  // sending, not that the peer has opened the file.
  return CheckReturnValue(grpc::Status::OK, &_resp);
}

BsStatus GrpcFileSeqWriter::Write(const char* buf, size_t len) {
  if (_done) {
    // Finished already: fail without a second finish.
    if (_finished.Failure()) return _finished;
    // Reached when the stream ended well, for example by Done: there is no failure to repeat, but
    // the data cannot be sent any more.
    return BsStatus(BS_ERROR_NETWORK_ABNORMAL, "%s", kWriteAfterFinish);
  }
  grpcnet::pSeqWriterReq req;
  req.set_data(buf, len);
  if (_writer->Write(req)) return CheckReturnValue(grpc::Status::OK, &_resp);
  return afterFailedSend();
}

// No bytes are held back in this class, as each Write has already given its message to gRPC.
BsStatus GrpcFileSeqWriter::Flush() { return BsStatusOk; }

BsStatus GrpcFileSeqWriter::Done() {
  if (_done) return BsStatusOk;
  return finish();
}

// ---- random writer ----

GrpcFileRandomWriter::GrpcFileRandomWriter(const std::string& addr)
    : _channel(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials())),
      _stub(grpcnet::DataService::NewStub(_channel)), _done(true) {}

GrpcFileRandomWriter::~GrpcFileRandomWriter() {
  if (!_done) finish();
}

// Follows the sequential writer: half-close, wait for the answer, then mark the call done so that
// neither Done nor the destructor finishes it again.
BsStatus GrpcFileRandomWriter::finish() {
  _writer->WritesDone();
  grpc::Status status = _writer->Finish();
  _done = true;
  _finished = CheckReturnValue(status, &_resp);
  return _finished;
}

BsStatus GrpcFileRandomWriter::afterFailedSend() {
  _writer->WritesDone();
  grpc::Status status = _writer->Finish();
  _done = true;
  _finished = FailedSendOutcome(status, _resp);
  return _finished;
}

BsStatus GrpcFileRandomWriter::Init(const std::string& fname, int flag) {
  _done = false;
  _writer = _stub->gRandWrite(&_context, &_resp);
  grpcnet::pRandWriteReq first;
  first.mutable_info()->set_fname(fname);
  first.mutable_info()->set_flag(flag);
  if (!_writer->Write(first)) return afterFailedSend();
  return CheckReturnValue(grpc::Status::OK, &_resp);
}

BsStatus GrpcFileRandomWriter::Write(const char* buf, size_t len, int64_t offset) {
  if (_done) {
    if (_finished.Failure()) return _finished;
    return BsStatus(BS_ERROR_NETWORK_ABNORMAL, "%s", kWriteAfterFinish);
  }
  grpcnet::pRandWriteReq req;
  req.set_data(buf, len);
  // Each message names its own place in the file, so no position is kept here and writes need not
  // be contiguous.
  req.set_offset(offset);
  if (_writer->Write(req)) return CheckReturnValue(grpc::Status::OK, &_resp);
  return afterFailedSend();
}

BsStatus GrpcFileRandomWriter::Flush() { return BsStatusOk; }

BsStatus GrpcFileRandomWriter::Done() {
  if (_done) return BsStatusOk;
  return finish();
}

// ---- sequential reader ----

GrpcFileSeqReader::GrpcFileSeqReader(const std::string& addr)
    : _channel(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials())),
      _stub(grpcnet::DataService::NewStub(_channel)), _ended(false) {}

GrpcFileSeqReader::~GrpcFileSeqReader() {
  // Fields go in reverse order: the call before the stub, context and channel.
  _reader.reset();
}

BsStatus GrpcFileSeqReader::Init(std::string fname) {
  grpcnet::pIoFileInfo req;
  req.set_fname(fname);
  // The single request goes out with the call itself; after this the stream only delivers
  // messages.
  _reader = _stub->gSeqRead(&_context, req);
  return BsStatusOk;
}

BsStatus GrpcFileSeqReader::Read(std::string& buf) {
  // The end is remembered, so further reads repeat the same status and never reach a second
  // Finish.
  if (_ended) return _end_status;
  grpcnet::pSeqReadResp msg;
  if (!_reader->Read(&msg)) {
    // A false Read means only that no message is left; Finish tells a clean end from a broken
    // call.
    grpc::Status status = _reader->Finish();
    _ended = true;
    if (status.ok()) {
      _end_status = BsStatusIOF;
    } else {
      _end_status = BsStatus(BS_ERROR_NETWORK_ABNORMAL, "grpc net error: %s",
                             status.error_details().c_str());
    }
    return _end_status;
  }
  if (msg.has_error()) {
    return BsStatus(msg.error().err_code(), "%s", msg.error().err_desc().c_str());
  }
  // Replaces the content of buf. An empty message gives success with an empty string, which is not
  // the end.
  buf = msg.data();
  return BsStatusOk;
}

// Fits whole messages to the caller's buffer: 10 bytes read with len 4 come out as 4, 4 and 2. A
// short count is thus no sign of the end; the returned status is. The rest waits in _pending,
// which the string overload does not look at, so mixing the two overloads would put bytes out of
// order.
BsStatus GrpcFileSeqReader::Read(char* buf, size_t len, size_t& out_len) {
  out_len = 0;
  // Empty messages carry nothing: read on until bytes or the end come.
  while (_pending.empty()) {
    std::string piece;
    BsStatus status = Read(piece);
    if (status.Failure()) return status;
    _pending.swap(piece);
  }
  out_len = std::min(len, _pending.size());
  memcpy(buf, _pending.data(), out_len);
  _pending.erase(0, out_len);
  return BsStatusOk;
}

BsStatus GrpcFileSeqReader::Skip(int64_t) {
  return BsStatus(BS_ERROR_FUNCTION_NOT_IMPL, "interface(%s) not implement.", "Skip");
}

}  // namespace bs
