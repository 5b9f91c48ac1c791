// Reverting a copy of a chain's newest file; see d3odiv_agent_op_revert.h.
#include "d3odiv_agent_op_revert.h"

#include <json/json.h>
#include <sys/stat.h>

#include <exception>
#include <vector>

#include "bl_function.h"
#include "bl_log_manager.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error.h"
#include "zo_common_info.h"

#define REVERT_LOG(level, ...) \
  CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

const int kError = 4;

// The backing file an image records: its name as written, the name resolved against the
// image's directory, and its format. False when the image cannot be examined.
struct ImageBacking {
  // Empty when the image has no backing file; D3ODivRevertCopy then has nothing to relink.
  std::string name;
  std::string full;
  std::string format;
};

// Fields may be partly filled when this returns false, so callers use backing only after true.
bool ReadImageBacking(const std::string& image, ImageBacking& backing) {
  // -U lets qemu-img read an image that another process holds locked, such as a running VM's disk.
  const std::vector<std::string> argv = {"qemu-img", "info", "-U", "--output=json", image};
  std::string output;
  int status = -1;
  if (!bl::BlFunction::ExeArgv(argv, output, status) || !CheckExecStatus(status)) {
    REVERT_LOG(kError, "exec cmd [%s] failed: %s", bl::BlFunction::JoinArgv(argv).c_str(),
              output.c_str());
    return false;
  }
  // Standard error shares the pipe; the JSON document is the braced part.
  const size_t open_at = output.find('{');
  const size_t close_at = output.rfind('}');
  if (open_at == std::string::npos || close_at == std::string::npos || close_at < open_at) {
    return false;
  }
  // JsonCpp can throw as well as return false, for instance on too deep nesting; both end as an
  // unreadable image.
  try {
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(output.substr(open_at, close_at - open_at + 1), root, false) ||
        !root.isObject()) {
      return false;
    }
    const char* const keys[] = {"backing-filename", "full-backing-filename",
                                "backing-filename-format"};
    std::string* const fields[] = {&backing.name, &backing.full, &backing.format};
    for (size_t i = 0; i < 3; ++i) {
      // A missing key reads as null here and leaves its field empty, which is no error.
      const Json::Value& value = root[keys[i]];
      if (!value.isNull() && !value.isString()) return false;
      *fields[i] = value.isString() ? value.asString() : std::string();
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

int D3ODivRevertCopy(const std::string& source, const std::string& copy,
                     const std::string& snapshot) {
  ImageBacking own;
  ImageBacking of_source;
  struct stat st;
  // The tests run in this order because each needs the one before. Example: a copy in /pool naming
  // "base.img" resolves to /pool/base.img; if that is missing and the source in /vm resolves it to
  // /vm/base.img, the copy is relinked there.
  const bool relink = ReadImageBacking(copy, own) && !own.name.empty() &&
                      stat(own.full.c_str(), &st) != 0 && ReadImageBacking(source, of_source) &&
                      !of_source.full.empty();
  if (relink && !RebaseBackingstore(of_source.full, copy, of_source.format)) {
    REVERT_LOG(kError, "rebase %s onto %s failed", copy.c_str(), of_source.full.c_str());
    return ZO_ERROR_VM_CREATE_BACKUP_FILE_FAILED;
  }
  // The result is kept rather than returned at once, so that a failed revert still gets the copy's
  // own backing name back.
  const bool reverted = RevertToInternalSnapshot(copy, snapshot);
  // Takes own.name, not own.full, so a relative name stays relative.
  if (relink && !RebaseBackingstore(own.name, copy,
                                    own.format.empty() ? of_source.format : own.format)) {
    REVERT_LOG(kError, "rebase %s back onto %s failed", copy.c_str(), own.name.c_str());
    // This code wins even when the revert failed too.
    return ZO_ERROR_VM_CREATE_BACKUP_FILE_FAILED;
  }
  if (!reverted) {
    REVERT_LOG(kError, "revert to internal snapshot failed and disk = %s", copy.c_str());
    return ZO_ERROR_SNAPSHOT_REVERT_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}
