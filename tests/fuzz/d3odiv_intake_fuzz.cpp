// Fuzz target over request intake: the input is what a peer writes on the
// control connection (frame headers, then the body). It is read back with the
// agent's own request reader and the body goes through every Parse operation, as
// the agent (and the server side of the library) would. Nothing may crash, hang or
// throw.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "d3odiv_agent_intake.h"
#include "d3odiv_message.h"
#include "fc_handle.h"

namespace {

// The whole input must fit in the socket buffer: it is written before reading.
const size_t kMaxInput = 64 * 1024;

// msg holds the text the reader received.
void ParseEverything(ZAVIvidado& msg) {
  int i1 = 0, i2 = 0;
  uint64_t u1 = 0, u2 = 0;
  int64_t s1 = 0;
  bool b1 = false;
  std::string t1, t2, t3, t4, t5;
  std::unordered_set<std::string> names;
  std::vector<std::string> list;
  ZodCtlCode code = ZOD_CTL_UNKNOWN;
  BackupType api = Z3OVIR;
  DiskDownlodMsg disk;
  D3ODivDiskChainList chains;
  ZodSourceDedupInfo dedup;
  D3ODIV_RECOVERY_VMINFO recovery;
  MountArgs mount;

  msg.ParseCtlCode(i1);
  msg.ParseMsgId(i1);
  msg.ParseAckMsg(i1);
  msg.ParseStartBackupAckMsg(i1);
  msg.ParseSaveVmXMLAckMsg(i1);
  msg.ParseSendMsg(i1, code);
  msg.ParseSendDataMsg(u1, u2, i1);
  msg.ParseFileInfoMsg(t1, i1);
  msg.ParseGetBackupSizeMsg(t1, names);
  msg.ParseGetBackupSizeAckMsg(i1, u1, b1, u2);
  msg.ParseStartBackupMsg(i1, t1, t2, u1, t3, t4);
  msg.ParseSaveVmXMLMsg(t1, names);
  msg.ParseVmDiskInfoMsg(t1, t2);
  msg.ParseVmDiskInfoAckMsg(i1, list);
  msg.ParseDownloadDiskMsg(t1, t2, i1, t3, t4, b1, disk, b1, names);
  msg.ParseDownloadDiskAckMsg(i1, chains);
  msg.ParseGetVmDiskInfoMsg(t1, names);
  msg.ParseSourceDedupBackupDiskMsg(dedup, names);
  msg.ParseWholeVMRecoveryMsg(i1, recovery);
  msg.ParseMountRecoveryMsg(t1, t2, t3, t4, t5, b1);
  msg.ParseMountRecoveryAckMsg(i1, t1);
  msg.ParseOSMountRecoveryMsg(t1, t2, t3, t4, t5);
  msg.ParseOSMountRecoveryAckMsg(i1, t1);
  msg.ParseGetWwnAckMsg(i1, list);
  msg.ParseMountLunMsg(mount);
  msg.ParseUnmountLunMsg(t1);
  msg.ParseCheckLunMsg(t1);
  msg.ParseCheckLunAckMsg(i1, i2);
  msg.ParseGetLunBackupPointMsg(t1, api);
  msg.ParseGetLunBackupPointAckMsg(i1, t1, s1);
  msg.ParseDelLunBackupPointMsg(t1);
  msg.ParseGetCustomisedIpAckMsg(i1, t1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) {
    return 0;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return 0;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The peer is gone after its bytes: a short frame ends the read, not a wait.
  close(fds[1]);

  ZAVIvidado request;
  if (D3ODIVRecvMsg(fds[0], &request) == 0) {
    ParseEverything(request);
  }
  close(fds[0]);
  return 0;
}
