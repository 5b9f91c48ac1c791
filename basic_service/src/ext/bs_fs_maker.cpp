// The file-system factory.
#include "bs_fs_maker.h"

#include "bs_grpc_file.h"
#include "bs_grpc_file_ext.h"

namespace bs {

// On success fs holds a new object that the caller owns. An unsupported scheme leaves fs as it
// was.
BsStatus BsFsMaker::MakeFsByUrl(BsUri& uri, BsFileSystem*& fs) {
  if (uri.Scheme() == "local") {
    fs = new BsFileSystem();
    return BsStatusOk;
  }
  if (uri.Scheme() == "grpc") return MakeGrpcNetFileSystem(uri.Host(), uri.Port(), fs);
  return BsStatus(-1, "scheme %s is not support", uri.Scheme().c_str());
}

BsStatus BsFsMaker::MakeFsByUrlName(const std::string& url_name, BsFileSystem*& fs) {
  BsUri uri;
  BsStatus status = uri.Parse(url_name);
  if (status.Failure()) return status;
  return MakeFsByUrl(uri, fs);
}

BsStatus BsFsMaker::MakeGrpcNetFs(const std::string& host, int port, BsFileSystem*& fs) {
  return MakeGrpcNetFileSystem(host, port, fs);
}

BsStatus BsFsMaker::MakeRemoteFileCopy(const std::string& host, int port, BsFileCopy*& file_copy) {
  // gRPC channels connect lazily, so an unreachable host still gives success here and shows up at
  // the first call, such as CpFile.
  file_copy = new BsGrpcFileCopyExt(GrpcTarget(host, port));
  return BsStatusOk;
}

}  // namespace bs
