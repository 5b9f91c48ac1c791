// MountArgs, the LUN mount record that the LUN mount messages fill and read.
// Its home is the Fibre Channel handler's header; until that header is in the
// tree this stand-in, with the same members in the same order, takes its place.
#ifndef COMMON_D3ODIV_MOUNT_ARGS_H_
#define COMMON_D3ODIV_MOUNT_ARGS_H_

#if __has_include("../lanfree/unix/fc_handle.h")
#include "../lanfree/unix/fc_handle.h"
#else
#include <string>

struct MountArgs {
  std::string target;     // WWN of the storage target port in front of the LUN
  std::string mount_dir;  // created when missing
  int lun_num = 0;
  bool format = false;    // make a new file system before mounting
};
#endif

#endif  // COMMON_D3ODIV_MOUNT_ARGS_H_
