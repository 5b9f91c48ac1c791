// The mark a restored VM's definition carries of the backup point it was made of, and
// the check that a VM so marked is still what its restore left. A server that lost an
// answer asks again; the VM made then is the answer only while this check holds. The
// mark is written by the agent alone: the definition filter takes every element of its
// namespace out of what it is given, and the mark goes in after the filter.
#ifndef SRC_D3ODIV_AGENT_OP_RESTORED_MARK_H_
#define SRC_D3ODIV_AGENT_OP_RESTORED_MARK_H_

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_mount_recovery.h"

// The new VM's definition names the point it is made of (root, uuid, timestamp) in its
// metadata, so that a request repeated once the point is gone answers with it, and
// whether that request starts it (power_on). Any element of the mark's namespace the
// text carries goes first. volumes, when not empty: what the restored files were when
// the restore defined the VM (D3ODivVolumeStates), kept for a retry to compare. False
// when the text is not a domain.
bool D3ODivMarkRestoredFrom(std::string& domain_xml, const D3ODivMountRequest& request,
                            const std::string& volumes = "");
// The mark of a define on the files `moves` moved for the request (codes 7 and 9), for
// _DefineRestoredVm: their states are taken when it runs, right before the define, once
// every file is moved, rebased and given to qemu's user, and the agent's own record of
// the domain vm_uuid (D3ODivRememberMadeVm) is written with them. Both must outlive it.
std::function<bool(std::string&)> D3ODivMarkOfMoves(const D3ODivMountRequest& request,
                                                    const D3ODivMountMoves& moves,
                                                    const std::string& vm_uuid);

// The agent's own record of the domains codes 7 and 9 define: a file named after the
// domain's UUID in a directory only the agent writes, beside the records, holding the
// point it is made of, its volumes' states, whether its restore starts it and the
// definition it defines (its text, mark and all). A mark in a definition is no proof:
// anyone with libvirt rights can copy it onto another domain, or define that domain
// again with other devices. Written before the define, removed when the restore
// undefines the domain again or its record's undo ends it (D3ODivForgetMadeVmOfRoot);
// past kD3ODivMaxMadeVms files, the oldest go. False when it cannot be written.
bool D3ODivRememberMadeVm(const std::string& vm_uuid, const D3ODivMountRequest& request,
                          const std::string& volumes, const std::string& definition);
// Removes the record of vm_uuid, and the temporary file a write cut short left of it.
void D3ODivForgetMadeVm(const std::string& vm_uuid);
// As D3ODivForgetMadeVm, unless the record there names another export root than root:
// the undo of a mount recovery's record on root, whose define (of vm_uuid) never stood.
void D3ODivForgetMadeVmOfRoot(const std::string& vm_uuid, const std::string& root);
// The definition the agent defined for vm_uuid, as its record holds it; "" when there is
// none (no record, or one of an older agent).
std::string D3ODivMadeVmDefinition(const std::string& vm_uuid);
constexpr size_t kD3ODivMaxMadeVms = 4096;

// The UUID of the domain made of the request's point (codes 7 and 9) while it is still
// what that restore left (D3ODivNotAsRestored, on the files its definition names, against
// the agent's own record of it), "" when there is none. Asked only when the point
// directory is gone. Each domain marked so that is no answer is logged with the reason.
std::string D3ODivVmRestoredFrom(R3IDizOreriInterface& intf, const D3ODivMountRequest& request);
// The UUIDs of every domain whose definition names the request's point so, without a
// line; volumes, when given, gets each one's recorded volumes ("" none) in that order.
std::vector<std::string> D3ODivVmsMarkedFrom(R3IDizOreriInterface& intf,
                                             const D3ODivMountRequest& request,
                                             std::vector<std::string>* volumes = nullptr);

// What a file is, as a mark keeps it: device, inode, for a block device the device it
// is, size, last data change and last change of any kind (libvirt hands a disk to
// qemu's user when the VM starts), in nanoseconds.
std::string D3ODivFileState(const struct stat& st);
// Every volume's state, then its backing files', in their order, joined by ","; "" when
// one cannot be read.
std::string D3ODivVolumeStates(const std::vector<D3ODivRestoredVolume>& volumes);
// The volumes the disks (device disk) of a definition name, each with the files of its
// backingStore chain; false when a disk names none (a network disk, a pool volume).
bool D3ODivDefinedVolumes(const std::string& text, std::vector<D3ODivRestoredVolume>* volumes);
// Why the domain `made`, marked as made of a request's point (its inactive definition
// `text`, the states its mark keeps `recorded`), is no longer what that restore left;
// "" when it still is: defined on `volumes`, each the same file unchanged since, never
// started, and no late define of it watched for (an undo may have removed its files,
// and the watch removes it). With started_by_it (the restore started it, and the
// request asks for that again) a VM that was started is what it left too, while each
// volume is still the same file (device and inode): the guest writes to it.
std::string D3ODivNotAsRestored(R3IDizOreriInterface& intf, const std::string& made,
                                const std::string& text, const std::string& recorded,
                                const std::vector<D3ODivRestoredVolume>& volumes,
                                bool started_by_it = false);

#endif  // SRC_D3ODIV_AGENT_OP_RESTORED_MARK_H_
