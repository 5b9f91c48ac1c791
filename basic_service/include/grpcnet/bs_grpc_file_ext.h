// bs::BsGrpcFileCopyExt: a file copy task that a peer carries out. CpFile
// starts it there, QuerySpeed asks for its progress and Stop stops it; the
// object follows one remote copy at a time by the peer's task number. It owns
// its channel; destroying it sends nothing (a copy on the peer goes on).
#ifndef BS_GRPC_FILE_EXT_H
#define BS_GRPC_FILE_EXT_H

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "bs_file_copy.h"

namespace bs {

class BsGrpcFileCopyExt : public BsFileCopy {
 public:
  explicit BsGrpcFileCopyExt(const std::string& addr);
  ~BsGrpcFileCopyExt() override;

  // Success without a call when no copy is followed; a failed stop keeps it.
  BsStatus Stop() override;
  // 11704 without a copy; any failure forgets the copy.
  BsStatus QuerySpeed(int64_t& size, int64_t& speed) override;
  // Only sync true (11703 otherwise); 11709 while another copy is followed.
  BsStatus CpFile(const std::string& url_src_fname, const std::string& url_dst_fname,
                  int32_t flag, bool sync) override;

 private:
  int _id;
  std::shared_ptr<grpc::Channel> _channel;
};

}  // namespace bs

#endif  // BS_GRPC_FILE_EXT_H
