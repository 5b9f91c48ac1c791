// Members of bs::BsStatus; see bs_status.h.
//
// Fatal() stops through a failed assertion, and must do so in release builds
// too, so assertions stay on in this file whatever the build type says.
#undef NDEBUG
#include "bs_status.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "bs_string_helper.h"

namespace bs {

BsStatus::BsStatus() : _code(0) {}

BsStatus::BsStatus(int code) : _code(code) {}

BsStatus::BsStatus(int code, const char* format, ...) : _code(code) {
  va_list args;
  va_start(args, format);
  _desc = string_helper::vsprintf(format, args);
  va_end(args);
}

BsStatus::BsStatus(const BsStatus& other) : _code(other._code), _desc(other._desc) {}

BsStatus::~BsStatus() {}

void BsStatus::operator=(const BsStatus& other) {
  _code = other._code;
  _desc = other._desc;
}

bool BsStatus::operator==(const BsStatus& other) const { return _code == other._code; }
bool BsStatus::operator!=(const BsStatus& other) const { return _code != other._code; }
bool BsStatus::operator==(int code) const { return _code == code; }
bool BsStatus::operator!=(int code) const { return _code != code; }

int BsStatus::ErrorCode() const { return _code; }
const std::string& BsStatus::ErrorDesc() const { return _desc; }
bool BsStatus::Ok() const { return _code == 0; }
bool BsStatus::Failure() const { return _code != 0; }
void BsStatus::ResetCode(int code) { _code = code; }

const char* BsStatus::c_str() const { return _desc.empty() ? nullptr : _desc.c_str(); }

std::string BsStatus::String() {
  const char* DESC_BEGIN = "------------------ description beigin ---------------\n";
  const char* DESC_END = "------------------ description end ------------------\n";
  std::string report = string_helper::sprintf("error code  : %d\n", _code);
  report += string_helper::sprintf("%s%s\n%s", DESC_BEGIN, _desc.c_str(), DESC_END);
  return report;
}

void BsStatus::Fatal() const {
  if (!_desc.empty()) {
    std::fprintf(stdout, "%s\n", _desc.c_str());
    std::fflush(stdout);  // abort() does not flush stdio
  }
  assert(!"fatal status");
  std::abort();
}

}  // namespace bs
