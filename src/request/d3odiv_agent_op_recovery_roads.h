// What the recovery roads offer each other and the agent beside the building blocks of
// d3odiv_agent_op_recovery.h: these hold request state or call the request level.
#ifndef SRC_D3ODIV_AGENT_OP_RECOVERY_ROADS_H_
#define SRC_D3ODIV_AGENT_OP_RECOVERY_ROADS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "d3odiv_agent_op_device_fill.h"
#include "d3odiv_agent_op_recovery.h"

// Collapses a chain of restored files, top first, into its last file: every file is
// first rebased onto the next one (recording that file's format), then each is
// committed into the next from the top down. Nothing is committed when a rebase fails,
// and nothing is deleted here: on success the caller deletes the upper files.
// formats[i] is the format of chain[i]. False when a step fails.
bool D3ODivCollapseChain(const std::vector<std::string>& chain,
                         const std::vector<std::string>& formats);

// Receives one file's stream into a volume that this request has just created: the
// volume's initial content is dropped (a hole punched over it, never a truncation to 0),
// all-zero pages are left as holes (the file stays sparse and reads the same) and the
// file ends where the stream's last block ends, or at min_size when that is further.
// A record ending past max_end, or bringing more non-zero bytes than data_budget, is
// refused (63). Block devices are written whole. Result codes as ReceiveFile's.
// The file is opened by through (the held volume's descriptor path) when that is not
// empty; file_path names it in the log.
int D3ODivReceiveIntoNewFile(int socket_fd, const std::string& file_path,
                             uint64_t min_size = 0, uint64_t max_end = UINT64_MAX,
                             uint64_t data_budget = UINT64_MAX, const std::string& through = "");

// Receives one file's stream over the block device at device_path, the VM's own disk
// restored in place (D3ODivDeviceFill): the device opened alone, written once and whole,
// what the stream leaves out and the rest to its end as zeros. Bounds and result codes
// as D3ODivReceiveIntoNewFile's. Right before its first byte the device and others (the
// request's other devices in place) are asked for a use again: one found then, or a
// device that cannot be taken alone, fails with 66 and *unwritten set, nothing written.
int D3ODivReceiveOverDevice(int socket_fd, const std::string& device_path, uint64_t max_end,
                            uint64_t data_budget, const std::vector<std::string>& others,
                            D3ODivUnwritten* unwritten);

// The result code of a failed restore stream: a refusal of the point's data (63) and a
// stop before the file system's reserve (200) stay so; anything else answers the
// receive failure the server knows (25), a local write fault included, which the log
// names as such.
inline int D3ODivStreamFailureCode(int code) { return code == 63 || code == 200 ? code : 25; }

// The text of an element right below a domain definition's root ("name", "uuid"), ""
// when it has none.
std::string D3ODivDomainElement(const std::string& text, const char* element);

// Installs the completion of an interrupted swap's definition (filtered again as the
// request would have defined it) with the record module; before any record is replayed.
void D3ODivInstallRestoreRecordSteps();

#endif  // SRC_D3ODIV_AGENT_OP_RECOVERY_ROADS_H_
