// The operation object's life cycle, its acknowledgement sender, the agent settings
// readers and the link resolver; the operation of control code 25.
#include "d3odiv_agent_op.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_network.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_common.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Longest chain of links ReadLinkFile follows; the kernel gives up at 40 as well.
const int kMaxLinkSteps = 40;
const size_t kLinkBufferSize = 4096;

// A server still sending after the answer is read on while its bytes come at least this
// often (it pauses no longer between blocks of a stream it writes).
constexpr int kDrainIdleMs = 2000;

}  // namespace

R3IDizOreriOP::R3IDizOreriOP()
    : _journal_owned(new D3ODivRestoreJournal()), _journal(*_journal_owned) {}

R3IDizOreriOP::~R3IDizOreriOP() { delete zod_intf; }

int R3IDizOreriOP::Init() {
  _error_code = zod_intf == nullptr ? static_cast<int>(ZO_ERROR_MEMORY_ALLOC_FAILED)
                                    : zod_intf->Init();
  return static_cast<int>(_error_code);
}

void R3IDizOreriOP::BlameLostLibvirt() {
  if (_error_code == ZO_ERROR_SUCCESS || _error_code == ZO_ERROR_CONNECT_TO_HOST_FAILED ||
      _error_code == ZO_ERROR_NETWORK_RECV_FAILED ||
      _error_code == ZO_ERROR_NETWORK_SEND_FAILED || zod_intf == nullptr ||
      !zod_intf->ConnectionLost()) {
    return;
  }
  ZO_LOG(Error,
         "[task_id = %d]the libvirt connection was lost: the request fails with %d, not %llu",
         _task_id, static_cast<int>(ZO_ERROR_CONNECT_TO_HOST_FAILED),
         static_cast<unsigned long long>(_error_code));
  _error_code = ZO_ERROR_CONNECT_TO_HOST_FAILED;
}

bool R3IDizOreriOP::SendAck(ZAVIvidado& send_msg) {
  _answered = true;
  // An operation that answers a failure without keeping it must not be logged as a success.
  if (_error_code == 0) _error_code = static_cast<uint64_t>(send_msg.WrittenResultCode());
  const uint64_t answered = _error_code;
  BlameLostLibvirt();
  if (_error_code != answered) send_msg.ReplaceWrittenResultCode(static_cast<int>(_error_code));
  const std::string text = send_msg.getWriteMsg();
  uint64_t frame_len = 0;
  char* frame = send_msg.AddMsgHeaders(ZOD_MT_ACK, text.c_str(), text.size() + 1, frame_len);
  if (frame == nullptr || frame_len > static_cast<uint64_t>(INT_MAX)) {
    free(frame);
    _error_code = ZO_ERROR_MEMORY_ALLOC_FAILED;
    return false;
  }
  const bool sent = D3ODivPeerCall([&] {
    return bl::BlNetwork::NetSend(_socket_fd, static_cast<int>(frame_len), frame) == 0;
  });
  free(frame);
  if (!sent) {
    _error_code = ZO_ERROR_NETWORK_SEND_FAILED;
    return false;
  }
  if (_drain_after_answer) {
    bl::BlNetwork::NetDrainAfterAnswer(_socket_fd, D3ODivReplayTimeout(), kDrainIdleMs);
  }
  return true;
}

bool R3IDizOreriOP::HandleGetCustomisedAgentIpMsg() {
  std::string agent_ip;
  bl::BlMarkup settings;
  if (settings.Load(D3uAgentConfPath)) {
    settings.ResetPos();
    // Only the last search decides, as the settings files in the field expect.
    settings.FindElem("info");
    settings.IntoElem();
    if (settings.FindElem("agent_ip")) {
      const std::string text = settings.GetData();
      if (text != "0.0.0.0") {
        agent_ip = text;
      }
    }
  }
  ZO_LOG(Debug, "Found agent ip, %s", agent_ip.c_str());
  ZAVIvidado ack;
  ack.FormatGetCustomisedIpAckMsg(ZO_ERROR_SUCCESS, agent_ip);
  _error_code = ZO_ERROR_SUCCESS;
  return SendAck(ack);
}

std::string ReadLinkFile(const std::string& origin_file) {
  std::string path = origin_file;
  char target[kLinkBufferSize];
  for (int step = 0; step < kMaxLinkSteps; ++step) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      break;
    }
    const ssize_t len = readlink(path.c_str(), target, sizeof(target));
    if (len < 0 || static_cast<size_t>(len) == sizeof(target)) {
      break;  // unreadable, or a target too long to hold whole
    }
    std::string next(target, static_cast<size_t>(len));
    const size_t slash = path.rfind('/');
    if (!next.empty() && next[0] != '/' && slash != std::string::npos) {
      next = path.substr(0, slash + 1) + next;
    }
    path = next;
  }
  return path;
}
