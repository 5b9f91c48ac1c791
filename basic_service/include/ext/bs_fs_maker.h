// bs::BsFsMaker: makes file systems and remote copy tasks so that callers
// never name a concrete class. What it makes belongs to the caller; on a
// failure the out-parameter is not written.
#ifndef BS_FS_MAKER_H
#define BS_FS_MAKER_H

#include <string>

#include "bs_file_copy.h"
#include "bs_fs.h"
#include "bs_http_url.h"
#include "bs_status.h"

namespace bs {

class BsFsMaker {
 public:
  // Scheme "local" (exactly) gives the local file system, "grpc" a remote one
  // for the URL's host and port (0 when none is written); anything else -1.
  static BsStatus MakeFsByUrl(BsUri& uri, BsFileSystem*& fs);
  // As MakeFsByUrl after parsing url_name (11705 when it does not parse).
  static BsStatus MakeFsByUrlName(const std::string& url_name, BsFileSystem*& fs);
  static BsStatus MakeGrpcNetFs(const std::string& host, int port, BsFileSystem*& fs);
  static BsStatus MakeRemoteFileCopy(const std::string& host, int port, BsFileCopy*& file_copy);

 private:
  BsFsMaker();
  ~BsFsMaker();
};

}  // namespace bs

#endif  // BS_FS_MAKER_H
