// errno <-> bs result code mapping; see bs_error_define.h.
#include "bs_error_define.h"

#include <cerrno>

namespace bs {

int FromErrno(int err_no) {
  // No range check: callers rely on any non-zero errno giving a failure code.
  return err_no == 0 ? BS_ERROR_OK : BS_ERROR_BEGIN + err_no;
}

int ToErrNo(int err_code) {
  if (err_code == BS_ERROR_OK) return 0;
  if (err_code > BS_ERROR_BEGIN && err_code <= BS_ERRNO_BUTT) return err_code - BS_ERROR_BEGIN;
  return EIO;
}

}  // namespace bs
