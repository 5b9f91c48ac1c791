// The remote copy task: three unary calls on the object's one channel.
#include "bs_grpc_file_ext.h"

#include "bs_grpc_file.h"

namespace bs {

// The base class gets no file systems because the copy is run by the peer. An _id of 0 means that
// no task is held.
BsGrpcFileCopyExt::BsGrpcFileCopyExt(const std::string& addr)
    : BsFileCopy(nullptr, nullptr), _id(0),
      _channel(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials())) {}

BsGrpcFileCopyExt::~BsGrpcFileCopyExt() {}

BsStatus BsGrpcFileCopyExt::CpFile(const std::string& url_src_fname,
                                   const std::string& url_dst_fname, int32_t flag, bool sync) {
  // Only sync requests are accepted, yet CpFile returns once the start call is answered; progress
  // is then polled with QuerySpeed.
  if (!sync) return BsStatus(BS_ERROR_FUNCTION_NOT_IMPL, "grpc copy file not support async");
  // One task per object: _id stays set until a Stop succeeds or a QuerySpeed fails, and a new copy
  // is refused until then.
  if (_id != 0) {
    return BsStatus(BS_ERROR_EXIST, "grpc other task(%u) already running", static_cast<unsigned>(_id));
  }
  grpcnet::pFileCopyReq req;
  req.set_url_src_fname(url_src_fname);
  req.set_url_dst_fname(url_dst_fname);
  req.set_flag(flag);
  grpcnet::pFileCopyResp resp;
  std::unique_ptr<grpcnet::DataService::Stub> stub = grpcnet::DataService::NewStub(_channel);
  grpc::ClientContext context;
  BsStatus status = CheckReturnValue(stub->gFileCopyStart(&context, req, &resp), &resp);
  if (status.Failure()) return status;
  // Kept only after success, so a failed start leaves the object free for another try.
  _id = resp.task_id();
  return BsStatusOk;
}

BsStatus BsGrpcFileCopyExt::QuerySpeed(int64_t& size, int64_t& speed) {
  if (_id == 0) return BsStatus(BS_ERROR_NOENT, "remote file copy is not exist.");
  grpcnet::pFileCopyProgressReq req;
  req.set_task_id(_id);
  grpcnet::pFileCopyProgressResp resp;
  std::unique_ptr<grpcnet::DataService::Stub> stub = grpcnet::DataService::NewStub(_channel);
  grpc::ClientContext context;
  BsStatus status = CheckReturnValue(stub->gFileCopyQuery(&context, req, &resp), &resp);
  if (status.Failure()) {
    // Any failed query, a network error included, drops the task: later queries report
    // BS_ERROR_NOENT, Stop sends nothing and CpFile may start again.
    _id = 0;
    return status;
  }
  size = resp.size();
  speed = resp.speed();
  return BsStatusOk;
}

BsStatus BsGrpcFileCopyExt::Stop() {
  // Stopping without a task is a success, so repeated calls do no harm.
  if (_id == 0) return BsStatusOk;
  grpcnet::pFileCopyStopReq req;
  req.set_task_id(_id);
  grpcnet::pFileCopyStopResp resp;
  std::unique_ptr<grpcnet::DataService::Stub> stub = grpcnet::DataService::NewStub(_channel);
  grpc::ClientContext context;
  BsStatus status = CheckReturnValue(stub->gFileCopyStop(&context, req, &resp), &resp);
  // _id is kept on failure so that Stop can be tried again.
  if (status.Failure()) return status;
  _id = 0;
  return BsStatusOk;
}

}  // namespace bs
