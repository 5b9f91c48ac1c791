// The remote file system: one unary call per operation, each on a new stub
// and a new client context over the object's one channel.
#include "bs_grpc_file.h"

#include "bs_string_helper.h"

namespace bs {

namespace {
// 2 MiB. WriteAll puts the whole buffer into one message, and gRPC by default refuses to receive
// messages above 4 MiB.
const size_t kWriteAllLimit = 2097152;

// Runs one unary call with a fresh stub and context on channel.
template <typename Req, typename Resp, typename Call>
BsStatus Unary(const std::shared_ptr<grpc::Channel>& channel, Call call, const Req& req, Resp* resp) {
  // The call argument is a pointer to a stub method, so one template serves the operations below.
  // The context must be new each time because gRPC allows one call per ClientContext.
  std::unique_ptr<grpcnet::DataService::Stub> stub = grpcnet::DataService::NewStub(channel);
  grpc::ClientContext context;
  grpc::Status status = ((*stub).*call)(&context, req, resp);
  return CheckReturnValue(status, resp);
}
}  // namespace

std::string GrpcTarget(const std::string& host, int port) {
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port:
  // "::1" with port 80 gives "[::1]:80". The host must therefore arrive without brackets or a port
  // of its own.
  if (host.find(':') != std::string::npos) {
    return string_helper::sprintf("[%s]:%u", host.c_str(), static_cast<unsigned>(port));
  }
  return string_helper::sprintf("%s:%u", host.c_str(), static_cast<unsigned>(port));
}

// The unary calls share _channel, while _addr is kept for the streams, which open channels of
// their own. Since _channel is initialised from _addr, _addr must stay declared before it in the
// class.
GrpcNetFileSystem::GrpcNetFileSystem(const std::string& host, int port)
    : BsFileSystem("grpc"), _addr(GrpcTarget(host, port)),
      _channel(grpc::CreateChannel(_addr, grpc::InsecureChannelCredentials())) {}

GrpcNetFileSystem::~GrpcNetFileSystem() {}

// The caller owns the new object. Success says nothing about the peer, as nothing is sent yet.
BsStatus MakeGrpcNetFileSystem(const std::string& host, int port, BsFileSystem*& file) {
  file = new GrpcNetFileSystem(host, port);
  return BsStatusOk;
}

BsStatus GrpcNetFileSystem::GetFsInfo(FsInfo& fs_info) {
  grpcnet::pFileNameReq req;
  req.set_fname("/");
  grpcnet::pFsInfoResp resp;
  BsStatus status = Unary(_channel, &grpcnet::DataService::Stub::gFsInfo, req, &resp);
  // Results are copied out only after this check, so a failed call leaves the caller's structure
  // untouched. The other queries keep the same rule.
  if (status.Failure()) return status;
  fs_info.version = resp.version();
  fs_info.os_type = resp.os_type();
  fs_info.os_version = resp.os_version();
  fs_info.scheme = resp.scheme();
  return BsStatusOk;
}

BsStatus GrpcNetFileSystem::WriteAll(const std::string& fname, const std::string& buf) {
  // Checked before the writer is opened, because opening asks for truncation: a refused buffer
  // must not cost the remote file its content. Exactly 2097152 bytes still pass.
  if (buf.size() > kWriteAllLimit) {
    return BsStatus(-1, "fname %s write buf %lu to big.", fname.c_str(),
                    static_cast<unsigned long>(buf.size()));
  }
  FileSeqWriter* writer = nullptr;
  BsStatus status = MakeSeqWriter(fname, BS_FILE_CREATE | BS_FILE_TRUNCATE, writer);
  // Nothing to free here: MakeSeqWriter deletes its object on failure and leaves writer null.
  if (status.Failure()) return status;
  status = writer->Write(buf.data(), buf.size());
  // A good Write only means that the message was taken for sending; the peer's verdict arrives
  // with Done. Done is skipped after a failed Write, since on a stream already finished it returns
  // BsStatusOk and would hide the error.
  if (status.Ok()) status = writer->Done();
  delete writer;
  return status;
}

BsStatus GrpcNetFileSystem::ReadAll(const std::string& fname, std::string& buf) {
  FileSeqReader* reader = nullptr;
  BsStatus status = MakeSeqReader(fname, reader);
  if (status.Failure()) return status;
  // Ends only when Read returns something other than success, which includes the normal end of the
  // stream.
  while (status.Ok()) {
    std::string piece;
    status = reader->Read(piece);
    // Appends, so content already in buf stays in front. After an error in mid-stream buf keeps
    // the pieces received so far.
    if (status.Ok()) buf += piece;
  }
  delete reader;
  // BsStatusIOF is how the reader reports a clean end, so it becomes success here; other failures
  // pass through.
  if (status.Ok() || status == BsStatusIOF) return BsStatusOk;
  return status;
}

BsStatus GrpcNetFileSystem::FileSize(const std::string& fname, int64_t& size) {
  grpcnet::pFileNameReq req;
  req.set_fname(fname);
  grpcnet::pFileSizeReuslt resp;
  BsStatus status = Unary(_channel, &grpcnet::DataService::Stub::gFileSize, req, &resp);
  if (status.Failure()) return status;
  size = resp.file_size();
  return BsStatusOk;
}

bool GrpcNetFileSystem::FileExist(const std::string& fname) {
  grpcnet::pFileNameReq req;
  req.set_fname(fname);
  grpcnet::pFileIsExistResult resp;
  std::unique_ptr<grpcnet::DataService::Stub> stub = grpcnet::DataService::NewStub(_channel);
  grpc::ClientContext context;
  grpc::Status status = stub->gFileExist(&context, req, &resp);
  // A bool has no room for an error: a failed call gives false, just like a missing file. Callers
  // that must tell the two apart need an operation that returns a status.
  return status.ok() && resp.flag() != 0;
}

BsStatus GrpcNetFileSystem::Truncate(const std::string& path, int64_t off) {
  grpcnet::pTruncateReq req;
  req.set_fname(path);
  req.set_offset(off);
  grpcnet::pCommonResp resp;
  return Unary(_channel, &grpcnet::DataService::Stub::gTruncate, req, &resp);
}

BsStatus GrpcNetFileSystem::System(const std::string& sh, std::string& result) {
  grpcnet::pSystemReq req;
  req.set_shell(sh);
  grpcnet::pSystemResp resp;
  BsStatus status = Unary(_channel, &grpcnet::DataService::Stub::gSystem, req, &resp);
  if (status.Failure()) return status;
  result = resp.result();
  return BsStatusOk;
}

BsStatus GrpcNetFileSystem::MkDir(const std::string& fname, bool all) {
  grpcnet::pMkdirReq req;
  req.set_fname(fname);
  req.set_flag(all ? 1 : 0);
  grpcnet::pCommonResp resp;
  return Unary(_channel, &grpcnet::DataService::Stub::gMkDir, req, &resp);
}

BsStatus GrpcNetFileSystem::RmDir(const std::string& fname, bool force) {
  grpcnet::pRmDirReq req;
  req.set_fname(fname);
  req.set_flag(force ? 1 : 0);
  grpcnet::pCommonResp resp;
  return Unary(_channel, &grpcnet::DataService::Stub::gRmDir, req, &resp);
}

BsStatus GrpcNetFileSystem::GetChildren(const std::string& fname, std::vector<DirChild>& children) {
  grpcnet::pFileNameReq req;
  req.set_fname(fname);
  grpcnet::pDirChildren resp;
  BsStatus status = Unary(_channel, &grpcnet::DataService::Stub::gGetChildren, req, &resp);
  if (status.Failure()) return status;
  for (int i = 0; i < resp.children_size(); ++i) {
    const grpcnet::pDirChild& entry = resp.children(i);
    // Listed like the local file system: without the directory itself and its parent.
    if (entry.fname() == "." || entry.fname() == "..") continue;
    DirChild child;
    child.fname = entry.fname();
    child.mode = entry.mode();
    // Entries are added to what the vector already holds, so a caller that reuses one must clear
    // it first.
    children.push_back(child);
  }
  return BsStatusOk;
}

BsStatus GrpcNetFileSystem::Rename(const std::string& old_name, const std::string& new_name) {
  grpcnet::pRenameReq req;
  req.set_old_name(old_name);
  req.set_new_name(new_name);
  grpcnet::pCommonResp resp;
  return Unary(_channel, &grpcnet::DataService::Stub::gRename, req, &resp);
}

BsStatus GrpcNetFileSystem::DelFile(const std::string& fname) {
  grpcnet::pFileNameReq req;
  req.set_fname(fname);
  grpcnet::pCommonResp resp;
  return Unary(_channel, &grpcnet::DataService::Stub::gDeleteFile, req, &resp);
}

BsStatus GrpcNetFileSystem::GetAttr(const std::string& fname, BsFileAttr& attr) {
  grpcnet::pFileNameReq req;
  req.set_fname(fname);
  grpcnet::pFileAttrResp resp;
  BsStatus status = Unary(_channel, &grpcnet::DataService::Stub::gFileAttr, req, &resp);
  if (status.Failure()) return status;
  // Bit patterns pass unchanged from the signed wire fields.
  attr.size = static_cast<uint64_t>(resp.size());
  attr.blocks = static_cast<uint64_t>(resp.blocks());
  attr.atime = static_cast<uint64_t>(resp.atime());
  attr.mtime = static_cast<uint64_t>(resp.mtime());
  attr.ctime = static_cast<uint64_t>(resp.ctime());
  attr.blocksize = static_cast<uint32_t>(resp.blocksize());
  attr.ino = static_cast<uint64_t>(resp.ino());
  attr.mode = static_cast<uint32_t>(resp.mode());
  attr.uid = static_cast<uint32_t>(resp.uid());
  attr.gid = static_cast<uint32_t>(resp.gid());
  return BsStatusOk;
}

BsStatus GrpcNetFileSystem::MakeSeqWriter(const std::string& fname, int flag, FileSeqWriter*& writer) {
  // The writer gets the address and not _channel, so it has its own connection state and does not
  // depend on this object's lifetime.
  auto* made = new GrpcFileSeqWriter(_addr);
  BsStatus status = made->Init(fname, flag);
  // The caller's pointer is set only once Init has succeeded; on failure the object is deleted
  // here and writer keeps its old value.
  if (status.Failure()) {
    delete made;
    return status;
  }
  writer = made;
  return BsStatusOk;
}

BsStatus GrpcNetFileSystem::MakeRandonWriter(const std::string& fname, int flag,
                                             FileRandomWriter*& writer) {
  // Same ownership rule as MakeSeqWriter: the caller receives the object only after a successful
  // Init.
  auto* made = new GrpcFileRandomWriter(_addr);
  BsStatus status = made->Init(fname, flag);
  if (status.Failure()) {
    delete made;
    return status;
  }
  writer = made;
  return BsStatusOk;
}

BsStatus GrpcNetFileSystem::MakeSeqReader(const std::string& fname, FileSeqReader*& reader) {
  auto* made = new GrpcFileSeqReader(_addr);
  // Init returns BsStatusOk in every case, so there is no result to check. A failure of the call
  // appears at the first Read.
  made->Init(fname);
  reader = made;
  return BsStatusOk;
}

// Fails without touching the reader reference, so callers must check the status before using their
// pointer.
BsStatus GrpcNetFileSystem::MakeRandomReader(const std::string&, FileRandomReader*&) {
  return BsStatus(BS_ERROR_FUNCTION_NOT_IMPL, "interface(%s) not implement.", "MakeRandomReader");
}

BsStatus GrpcNetFileSystem::MakeRandomAccess(const std::string&, int, FileRandomAccess*&) {
  return BsStatus(BS_ERROR_FUNCTION_NOT_IMPL, "interface(%s) not implement.", "MakeRandomAccess");
}

}  // namespace bs
