// bs::BsStatus: the result every bs operation returns by value: a code (0 is
// success) and a printf-formatted description. A plain value, no locking.
#ifndef BS_STATUS_H
#define BS_STATUS_H

#include <string>

#include "bs_error_define.h"

namespace bs {

class BsStatus {
 public:
  BsStatus();
  BsStatus(int code);
  // The description is format filled with the further arguments by the
  // printf rules, of any length; empty when formatting fails.
  BsStatus(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  BsStatus(const BsStatus& other);
  ~BsStatus();

  void operator=(const BsStatus& other);

  // Codes alone are compared; descriptions never.
  bool operator==(const BsStatus& other) const;
  bool operator!=(const BsStatus& other) const;
  bool operator==(int code) const;
  bool operator!=(int code) const;

  int ErrorCode() const;
  const std::string& ErrorDesc() const;
  bool Ok() const;
  // Any non-zero code, so the end-of-data status counts as a failure.
  bool Failure() const;
  // Replaces the code; the description stays.
  void ResetCode(int code);
  // Null when there is no description.
  const char* c_str() const;
  // "error code  : <code>" followed by the description between two banners.
  std::string String();
  // Prints the description to stdout and ends the process, in every build.
  [[noreturn]] void Fatal() const;

 private:
  int _code;
  std::string _desc;
};

// Per source file (internal linkage), built right after that file's copy of
// G_BsErrorMsgs. 778899 marks end of data / a finished copy; it is not a
// BsErrorCode.
static const BsStatus BsStatusOk(0);
static const BsStatus BsStatusIOF(778899);

}  // namespace bs

#endif  // BS_STATUS_H
