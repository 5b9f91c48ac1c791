// The domain XML of a recovered VM: the XML saved with a backup point, brought into line
// with the volumes that the recovery writes. Every recovered disk is one flat volume
// (its chain has been collapsed into the base file), so its backing chain leaves the XML
// and its source, disk type and driver format become those of that volume.
//
// Stateless text functions; they read the saved XML from a file and return the rebuilt
// document, "" on failure (the reason is logged).
#ifndef SRC_D3ODIV_AGENT_OP_RECOVERY_XML_H_
#define SRC_D3ODIV_AGENT_OP_RECOVERY_XML_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bl_markup.h"
#include "d3odiv_common.h"

// Where a disk's flat volume comes from. For a disk whose source (or a nested
// backingStore source) is a file of one of `chains` (the backup point's description),
// the base is that chain's last file with its format. When no file matches but the XML
// holds one data disk per chain (as the XML saved with a backup does), the disk takes
// the chain at its own position: its top may be an overlay made after the backup. Any
// other disk falls back to the innermost source of its nested backingStore elements
// (or its own source) and keeps its driver format.
//
// Recovery over the original VM: identity, name, interfaces and the other devices stay;
// each disk (device "disk") gets the base file as its source, as a block source when
// the path lies below /dev. CD-ROM and other drives stay unchanged.
std::string D3ODivRebuildOriginalDomainXml(const std::string& backup_vm_config,
                                           const D3ODivDiskChainList& chains);

// What changes for a recovery as a new VM.
struct D3ODivNewVmXmlArgs {
  std::string pool_path;       // target pool's directory (or device directory)
  bool pool_is_block = false;  // the pool's volumes are block devices
  std::string new_vm_uuid;
  std::string new_vm_name;     // at most 1023 bytes
  std::string vswitch;         // bridge of every interface
  // NVRAM file of the new VM in place of the source's; "" removes the element so
  // that libvirt names one after the new VM.
  std::string nvram_path;
};

// Recovery as a new VM: new name and UUID, title (when present) = Base64 of the name,
// each disk's source = pool_path + "/" + name + "_" + last component of its base file,
// CD-ROM drives removed, every interface a bridge interface on vswitch without a MAC.
std::string D3ODivRebuildNewDomainXml(const std::string& backup_vm_config,
                                      const D3ODivDiskChainList& chains,
                                      const D3ODivNewVmXmlArgs& args);

// Recovery over the original VM from a point that holds only some disks: the disks
// (device "disk") of current_xml, the VM's definition before the recovery, that no chain
// of `chains` restores and whose target the rebuilt XML lacks are added to rebuilt_xml
// as they are, after its last disk. "" when either text is not a domain.
std::string D3ODivKeepUnrestoredDisks(const std::string& rebuilt_xml,
                                      const std::string& current_xml,
                                      const D3ODivDiskChainList& chains);

// Loads text into xml and enters its domain's devices; false when it has none.
bool D3ODivIntoDomainDevices(bl::BlMarkup& xml, const std::string& text);

// Over the original VM, written in place: each disk of filtered_xml (the definition as
// the filter gave it) whose source names one of the block devices `places` takes again
// the disk type and source form that disk (by target) has in current_xml (the VM's
// definition as libvirt holds it: a block device by dev, a pool volume by pool and
// volume), provided current_named (the same text with its volume references named as
// their files) says that disk is the same device. The source's children stay the
// filter's. "" when a text is not a domain or a place's disk is not found so.
std::string D3ODivKeepDiskForms(const std::string& filtered_xml, const std::string& current_xml,
                                const std::string& current_named,
                                const std::vector<std::string>& places);

// Over the original VM: each disk (device disk) of filtered_xml (the definition as the
// filter gave it, every disk named as its file) whose file is the very file its disk of
// the same target names in form_xml through a pool volume (<disk type='volume'>;
// named_xml is form_xml with its volume references named as their files) takes that
// form again: type volume, the source's pool, volume and mode, the source's children
// the filter's. A disk whose restored file is another (the base of a chain the volume
// was the top of, a new name beside a place) stays a file. "" when filtered_xml is not
// a domain; filtered_xml as it is when either other text is none.
std::string D3ODivKeepVolumeDisks(const std::string& filtered_xml, const std::string& form_xml,
                                  const std::string& named_xml);

// The start of a new VM's volume paths in a pool: pool_path + "/" + name + "_".
std::string D3ODivNewVolumePrefix(const std::string& pool_path, const std::string& new_vm_name);

// Every interface among the elements at the cursor's level (inside devices) loses its
// MAC address (unless keep_mac: the definition filter then replaces only a MAC another
// domain has) and, for a non-empty vswitch, becomes a bridge interface whose source
// holds only bridge=vswitch; with an empty vswitch its type and source stay. False, the
// interfaces as they were, when one is not well-formed enough to be rewritten alone.
bool D3ODivBridgeInterfaces(bl::BlMarkup& xml, const std::string& vswitch,
                            bool keep_mac = false);

// The number of disk elements of device "disk" in a domain document.
size_t D3ODivCountDataDisks(const std::string& domain_xml);

// The chain of `chains` that the disk element at the cursor holds, matched as above
// (by_position: the XML holds one data disk per chain; index: the disk's position among
// the data disks); null when none matches.
const std::vector<D3ODivDisk>* D3ODivChainOfDisk(const bl::BlMarkup& xml,
                                                 const D3ODivDiskChainList& chains, size_t index,
                                                 bool by_position);

// Points the disk element at the cursor to one file (or with is_block one device): disk
// type, driver format (unchanged when format is ""), a source holding only the path (and
// the encryption libvirt takes inside a source too, for the definition filter), and
// no backingStore.
bool D3ODivPointDiskAt(bl::BlMarkup& xml, const std::string& path, const std::string& format,
                       bool is_block);

// The files the disk element disk_doc names: its source, then each nested backingStore's
// as long as one holds a source.
std::vector<std::string> D3ODivDiskFiles(const std::string& disk_doc);

// Storage pool types whose volumes are block devices.
bool D3ODivPoolTypeIsBlock(const std::string& pool_type);

// A whole-VM restore writes a token of its own into the definition it defines, so that
// the replay tells that define, landing late, from any other define of the same UUID
// (its own undo's, a retry's, an operator's).
// A new token: 128 random bits in hex; "" when the system gives no random bits.
std::string D3ODivNewRestoreToken();
// domain_xml's metadata holds token in the agent's element: any element of that
// namespace there goes (whatever prefix it is spelled with), every other one stays; a
// metadata element missing is added. False when the text is not a domain with a uuid.
bool D3ODivMarkRestoreToken(std::string& domain_xml, const std::string& token);
// domain_xml without the agent's restore mark: what the definition filter is given again
// of a definition the agent marked itself (the text as it is when it has none; "" when
// the mark cannot be taken out).
std::string D3ODivWithoutRestoreToken(const std::string& domain_xml);
// The namespace of the mark that names the backup point a restored VM is made of.
extern const char kD3ODivRestoredFromUri[];
// domain_xml's metadata holds one element of namespace uri, the agent's own, <zo:tag>
// with attrs: every element of that namespace there goes first, its prefix resolved
// wherever it is declared; a metadata element missing is added. False when the text is
// not a domain with a uuid.
bool D3ODivSetAgentMark(std::string& domain_xml, const char* uri, const std::string& tag,
                        const std::vector<std::pair<std::string, std::string>>& attrs);
// uri names the namespace of one of the agent's marks (the restore token, the point a
// VM is made of), in any letter case. Elements and attributes of them are the agent's
// own to write: the definition filter takes none of them from outside.
bool D3ODivIsRestoreMarkNamespace(const std::string& uri);
// text has the form of a token the agent writes.
bool D3ODivIsRestoreToken(const std::string& text);
// The token a definition carries, "" when it carries none (or not one the agent writes).
std::string D3ODivRestoreTokenOf(const std::string& domain_xml);

#endif  // SRC_D3ODIV_AGENT_OP_RECOVERY_XML_H_
