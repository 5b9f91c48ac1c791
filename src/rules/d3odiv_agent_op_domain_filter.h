// The one gate between a restored VM's domain XML and libvirt. The XML comes from a
// backup point, the peer or another domain on the host, and libvirt reads, writes and
// runs whatever host paths a definition names; so a definition is rebuilt from an
// allow-list (one table, in d3odiv_agent_op_domain_filter_rules.cpp): what is known to
// be safe is copied, everything else is dropped, and each change is logged once with
// the VM's name. The result names no host path but the volumes the request restored or
// moved (each with its whole chain), pool volumes, and what libvirt itself lists or owns
// (emulators, firmware, its NVRAM directory), and boot files the VM boots from now or
// that lie where the operator allows them; it gives the VM no resource of the host or
// of another domain.
//
// Stateless apart from the host facts, which answer from libvirt and cache per request.
// Depends on nothing of the request class.
#ifndef SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_H_
#define SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_H_

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_common.h"

class R3IDizOreriInterface;

// The interface types a restored definition may hold, '|' between them: the filter keeps
// no other, and the switch rewrite moves exactly these.
#define D3ODIV_INTERFACE_TYPES "bridge|network|direct|user"

// type is one of D3ODIV_INTERFACE_TYPES.
bool D3ODivIsAllowedInterfaceType(const std::string& type);

// What the filter asks of the host.
class D3ODivHostFacts {
 public:
  virtual ~D3ODivHostFacts() = default;
  // A binary that libvirt's capabilities list as an emulator.
  virtual bool IsEmulator(const std::string& path) = 0;
  // A firmware (loader) path that libvirt's domain capabilities list for this kind of
  // domain (virt type, arch and machine as the domain names them; "" for the default).
  virtual bool IsFirmware(const std::string& path, const std::string& virt_type,
                          const std::string& arch, const std::string& machine) = 0;
  // A volume of an active storage pool.
  virtual bool IsPoolVolume(const std::string& path) = 0;
  // A file that a domain other than own_uuid uses (what any element of its running or
  // stored definition leads to, volume references resolved, any file of its chains, or
  // a file below a directory it shares), by identity. True when that is not known: the
  // answer guards a write.
  virtual bool IsOtherDomainDisk(const std::string& path, const std::string& own_uuid) = 0;
  // IsOtherDomainDisk for a file to boot from: one that other domains name only as a
  // kernel, initrd or dtb is no disk of theirs (qemu only reads it).
  virtual bool IsOtherDomainDiskForBoot(const std::string& path, const std::string& own_uuid) = 0;
  // A regular file below a directory of BootFileDirs (D3ODivBelowBootFileDirs); false
  // with *why otherwise.
  virtual bool IsAllowedBootFile(const std::string& path, std::string* why) = 0;
  // The definition of the domain with this uuid as libvirt holds it now; "" when none.
  virtual std::string DomainXml(const std::string& uuid) = 0;
  // A MAC address that a domain other than own_uuid has on an interface, in its running
  // or its stored definition; true when the domains cannot be read.
  virtual bool IsOtherDomainMac(const std::string& mac, const std::string& own_uuid) = 0;
  // A secret (by uuid) that a domain other than own_uuid names for a disk or its TPM, in
  // its running or its stored definition; true when the domains cannot be read.
  virtual bool IsOtherDomainSecret(const std::string& secret_uuid,
                                   const std::string& own_uuid) = 0;
  // The volume that libvirt gives as the usage of the secret with this uuid; "" when
  // there is no such secret or its usage is no volume.
  virtual std::string SecretVolume(const std::string& secret_uuid) = 0;
  // A file whose header says it is encrypted (qcow2 encryption, a LUKS volume): qemu
  // opens it only with a secret.
  virtual bool IsEncryptedImage(const std::string& path) = 0;
  // "<device>:<inode>" of the file path leads to, links followed; "" when none is there.
  virtual std::string FileIdentity(const std::string& path) = 0;
  // FileIdentity of a name a point brings, for keeping what it names: "" also when a
  // link on its way lies in a directory others may write (libvirt and qemu open the
  // name later, and such a link could lead elsewhere by then).
  virtual std::string SteadyFileIdentity(const std::string& path) = 0;
  // Nothing is at path, not even a link, and the links on the way to its directory
  // stay put: a file made there later is made where path says.
  virtual bool NothingAt(const std::string& path) = 0;
};

// The host facts from libvirt, asked once per question for the life of the object.
// What other domains use comes from inventory, a request's own that its other decisions
// share (null: one of this object's).
class D3ODivLibvirtHostFacts : public D3ODivHostFacts {
 public:
  explicit D3ODivLibvirtHostFacts(R3IDizOreriInterface& intf,
                                  D3ODivRequestInventory* inventory = nullptr)
      : _intf(intf), _inventory(inventory != nullptr ? inventory : &_own_inventory) {}
  bool IsEmulator(const std::string& path) override;
  bool IsFirmware(const std::string& path, const std::string& virt_type,
                  const std::string& arch, const std::string& machine) override;
  bool IsPoolVolume(const std::string& path) override;
  bool IsOtherDomainDisk(const std::string& path, const std::string& own_uuid) override;
  bool IsOtherDomainDiskForBoot(const std::string& path, const std::string& own_uuid) override;
  bool IsAllowedBootFile(const std::string& path, std::string* why) override;
  std::string DomainXml(const std::string& uuid) override;
  bool IsOtherDomainMac(const std::string& mac, const std::string& own_uuid) override;
  bool IsOtherDomainSecret(const std::string& secret_uuid, const std::string& own_uuid) override;
  std::string SecretVolume(const std::string& secret_uuid) override;
  bool IsEncryptedImage(const std::string& path) override;
  std::string FileIdentity(const std::string& path) override;
  std::string SteadyFileIdentity(const std::string& path) override;
  bool NothingAt(const std::string& path) override;

 private:
  // What the other domains' definitions use, read once per own uuid.
  struct OtherDomains {
    bool read = false;
    std::vector<std::string> macs;
    std::vector<std::string> secrets;
  };
  const OtherDomains& Others(const std::string& own_uuid);

  R3IDizOreriInterface& _intf;
  bool _emulators_read = false;
  std::vector<std::string> _emulators;
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> _firmware;
  std::map<std::string, bool> _volumes;
  std::map<std::string, OtherDomains> _others;  // by own uuid
  D3ODivRequestInventory _own_inventory;
  D3ODivRequestInventory* const _inventory;
};

// One file of a restored disk's chain and the format the agent checked it has.
struct D3ODivChainFile {
  std::string path;
  std::string format;  // "raw" or "qcow2"
};

// A disk source this request restored or moved, with the files below it (next one down
// first; empty for a single file). The definition names exactly these, down to an
// empty <backingStore/>, so nothing follows a backing name found in a header.
struct D3ODivRestoredVolume {
  std::string path;
  std::string format;
  std::vector<D3ODivChainFile> backing;
  // The agent gave these files to qemu's user itself (they lie where the backup server
  // can swap them): libvirt's DAC model must not relabel whatever the names lead to.
  bool owner_set = false;
};

// What one definition may hold beyond the allow-list.
struct D3ODivDefineArgs {
  // Disk sources that this request restored or moved; each is used by one disk at most.
  std::vector<D3ODivRestoredVolume> volumes;
  // A new VM (codes 6 REBUILD, 7, 9) or the original VM defined again (code 6 ORIGIN).
  bool new_vm = true;
  // New VM: the NVRAM file this request copied for it (in libvirt's NVRAM directory);
  // any other nvram goes and libvirt makes fresh variables.
  std::string nvram_copy;
  // Original VM: its definition as libvirt holds it now ("" when it has none). Its
  // uuid, name, disks, NVRAM file and console listen addresses are the ones that may
  // stay.
  std::string current_xml;
  // The VM's own uuid. Original VM without a current definition: required, the
  // document's uuid never counts. New VM: the uuid the request made for it ("" keeps
  // the one the caller wrote).
  std::string vm_uuid;
  // New VM: secrets this request copied for its restored volumes (or found defined for
  // them), by the disk source (the restored volume's path) they are for: the secret the
  // document names there (uuid or usage, as written) and the uuid of the volume's own,
  // which the disk then names.
  std::map<std::string, std::pair<std::string, std::string>> secret_copies = {};
  // New VM: the uuid of the VM the point was taken of. The boot files (kernel, initrd,
  // dtb) that the VM defined on this host under it names now may stay: the new VM only
  // reads what that one boots from.
  std::string point_uuid = "";
};

// An encrypted disk of a definition: its target, its source file and each secret it
// names (a uuid, or a volume usage as written).
struct D3ODivDiskSecret {
  std::string dev;
  std::string path;
  std::string secret;
  bool by_uuid = true;
};

// The encrypted disks (device disk) of a domain definition; none when it does not parse.
std::vector<D3ODivDiskSecret> D3ODivDiskSecrets(const std::string& domain_xml);

// One change the filter made; warning for what a user would miss (a device, a disk's
// file, firmware, a boot file, a console address, an identity towards the host),
// otherwise informational.
struct D3ODivDefinitionChange {
  bool warning = false;
  std::string text;  // "dropped <what>" or "rewrote <what>"

  bool operator==(const D3ODivDefinitionChange& o) const {
    return warning == o.warning && text == o.text;
  }
};

// The disk sources a recovery gives chains: prefix + last component of each chain's
// base file with the base's format (a collapsed chain); with use_top the top file with
// the rest of its chain below it under the same prefix. With an empty prefix the files
// themselves.
std::vector<D3ODivRestoredVolume> D3ODivChainVolumes(const D3ODivDiskChainList& chains,
                                                     const std::string& prefix,
                                                     bool use_top = false);

// The filtered definition; "" when domain_xml is not a domain with a name, an original
// VM's own uuid is unknown, or a restored volume is encrypted and its secret is not the
// VM's own. Every change is logged and, when changes is not
// null, appended to it.
std::string D3ODivFilterDomainXml(const std::string& domain_xml, const D3ODivDefineArgs& args,
                                  D3ODivHostFacts& host,
                                  std::vector<D3ODivDefinitionChange>* changes);

// A snapshot's metadata as the original VM may have it defined again, its data being
// in the restored images already.
struct D3ODivKeptSnapshot {
  std::string name;
  std::string parent;              // as libvirt named it ("" for a root)
  std::string xml;                 // "" when it is not kept: why says so
  std::string why;
  // The images that must hold it, by the disk target, as its definition names them.
  std::vector<std::pair<std::string, std::string>> images;
};

// The snapshot libvirt described in snapshot_xml, rebuilt from what is known to be
// safe: its name, description, state, time, parent, and the disks and memory it saved
// inside the images; the domain it saved goes through the filter above with args (the
// VM's own define), its changes not logged again. A snapshot that saved anything to a
// file of its own (an external one), or a disk its filtered definition lacks, is not kept. A parent named in gone (not kept) is
// replaced by the one that one had, and so on; none when nothing above it is kept.
D3ODivKeptSnapshot D3ODivFilterSnapshotXml(const std::string& snapshot_xml,
                                           const D3ODivDefineArgs& args, D3ODivHostFacts& host,
                                           const std::map<std::string, std::string>& gone);

#endif  // SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_H_
