// The file system of scheme "grpc": every operation is a call of the remote
// file service bs.grpcnet.DataService on a peer, over a plain-text channel
// that the object makes once. The remote streams open a channel of their own
// and do not refer back to the file system. bs::CheckReturnValue is the one
// rule that turns a call's outcome into a bs::BsStatus. No call has a
// deadline and nothing is retried: an address that drops packets makes a
// call wait for the connect time-out.
#ifndef BS_GRPC_FILE_H
#define BS_GRPC_FILE_H

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bs_fs.h"
#include "bs_status.h"
#include "grpcnet.grpc.pb.h"
#include "grpcnet.pb.h"

namespace bs {

// The peer's error record decides when the reply carries one, whatever its
// code (0 is success); else a failed call is 11701. The peer's text is taken
// verbatim, never as a format.
template <typename T>
BsStatus CheckReturnValue(const grpc::Status& status, const T* t) {
  if (t->has_error()) return BsStatus(t->error().err_code(), "%s", t->error().err_desc().c_str());
  if (!status.ok()) {
    return BsStatus(BS_ERROR_NETWORK_ABNORMAL, "grpc error(%u): %s",
                    static_cast<unsigned>(status.error_code()), status.error_message().c_str());
  }
  return BsStatusOk;
}

// "host:port" with the port as unsigned decimal; an IPv6 host is bracketed.
std::string GrpcTarget(const std::string& host, int port);

class GrpcNetFileSystem : public BsFileSystem {
 public:
  GrpcNetFileSystem(const std::string& host, int port);
  ~GrpcNetFileSystem() override;

  // Sends the path "/"; the peer's own os type and scheme come back.
  BsStatus GetFsInfo(FsInfo& fs_info) override;
  // At most 2 MiB, sent as one stream message; -1 before any call beyond that.
  BsStatus WriteAll(const std::string& fname, const std::string& buf) override;
  // Appends the file to buf, message by message; no size limit.
  BsStatus ReadAll(const std::string& fname, std::string& buf) override;
  BsStatus FileSize(const std::string& fname, int64_t& size) override;
  // Any failure, an unreachable peer included, reads as false.
  bool FileExist(const std::string& fname) override;
  BsStatus Truncate(const std::string& path, int64_t off) override;
  // The peer runs sh.
  BsStatus System(const std::string& sh, std::string& result) override;
  BsStatus MkDir(const std::string& fname, bool all) override;
  BsStatus RmDir(const std::string& fname, bool force) override;
  // Appends the peer's entries but "." and "..".
  BsStatus GetChildren(const std::string& fname, std::vector<DirChild>& children) override;
  BsStatus Rename(const std::string& old_name, const std::string& new_name) override;
  BsStatus DelFile(const std::string& fname) override;
  BsStatus GetAttr(const std::string& fname, BsFileAttr& attr) override;
  BsStatus MakeSeqWriter(const std::string& fname, int flag, FileSeqWriter*& writer) override;
  BsStatus MakeRandonWriter(const std::string& fname, int flag, FileRandomWriter*& writer) override;
  BsStatus MakeSeqReader(const std::string& fname, FileSeqReader*& reader) override;
  // 11703: there is no remote reader at offsets.
  BsStatus MakeRandomReader(const std::string& fname, FileRandomReader*& reader) override;
  // 11703: there is no remote random-access file (and no local one in its place).
  BsStatus MakeRandomAccess(const std::string& fname, int flag,
                            FileRandomAccess*& random_access) override;
  // GetEnv stays the base's: it reads the local process's environment.

 private:
  std::string _addr;
  std::shared_ptr<grpc::Channel> _channel;
};

// A new remote file system for host and port; makes no call, always Ok.
BsStatus MakeGrpcNetFileSystem(const std::string& host, int port, BsFileSystem*& file);

// A gSeqWrite call: Init sends the file's name and flags alone, each Write one
// message. A message that cannot go out finishes the call and always fails.
class GrpcFileSeqWriter : public FileSeqWriter {
 public:
  explicit GrpcFileSeqWriter(const std::string& addr);
  // Finishes a call still open; its outcome is lost.
  ~GrpcFileSeqWriter() override;
  BsStatus Write(const char* buf, size_t len) override;
  BsStatus Flush() override;
  // Finishes the call and reports the peer's reply; success when nothing is open.
  BsStatus Done() override;
  virtual BsStatus Init(const std::string& fname, int flag);

 private:
  BsStatus finish();
  BsStatus afterFailedSend();

  std::shared_ptr<grpc::Channel> _channel;
  grpc::ClientContext _context;
  std::unique_ptr<grpcnet::DataService::Stub> _stub;
  std::unique_ptr<grpc::ClientWriter<grpcnet::pSeqWriterReq>> _writer;
  grpcnet::pCommonResp _resp;
  bool _done;
  BsStatus _finished;  // the outcome once the call is finished
};

// A gRandWrite call; as the sequential writer, each Write with its offset.
class GrpcFileRandomWriter : public FileRandomWriter {
 public:
  explicit GrpcFileRandomWriter(const std::string& addr);
  ~GrpcFileRandomWriter() override;
  BsStatus Write(const char* buf, size_t len, int64_t offset) override;
  BsStatus Flush() override;
  BsStatus Done() override;
  virtual BsStatus Init(const std::string& fname, int flag);

 private:
  BsStatus finish();
  BsStatus afterFailedSend();

  std::shared_ptr<grpc::Channel> _channel;
  grpc::ClientContext _context;
  std::unique_ptr<grpcnet::DataService::Stub> _stub;
  std::unique_ptr<grpc::ClientWriter<grpcnet::pRandWriteReq>> _writer;
  grpcnet::pCommonResp _resp;
  bool _done;
  BsStatus _finished;
};

// A gSeqRead call; the string Read takes exactly one message per call.
class GrpcFileSeqReader : public FileSeqReader {
 public:
  explicit GrpcFileSeqReader(const std::string& addr);
  ~GrpcFileSeqReader() override;
  // Hands out at most len bytes; the rest of a message waits for the next call.
  BsStatus Read(char* buf, size_t len, size_t& out_len) override;
  BsStatus Skip(int64_t offset) override;
  BsStatus Read(std::string& buf) override;
  BsStatus Init(std::string fname);

 private:
  std::shared_ptr<grpc::Channel> _channel;
  grpc::ClientContext _context;
  std::unique_ptr<grpcnet::DataService::Stub> _stub;
  std::unique_ptr<grpc::ClientReader<grpcnet::pSeqReadResp>> _reader;
  bool _ended;
  BsStatus _end_status;   // IOF or the failed stream's status, once ended
  std::string _pending;   // bytes of a message not yet handed out
};

}  // namespace bs

#endif  // BS_GRPC_FILE_H
