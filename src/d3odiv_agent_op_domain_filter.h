// The one gate between a restored VM's domain XML and libvirt. The XML comes from a
// backup point, the peer or another domain on the host, and libvirt reads, writes and
// runs whatever host paths a definition names; so a definition is rebuilt from an
// allow-list: what is known to be safe is copied, everything else is dropped, and each
// dropped or rewritten element is logged once (warning) with the VM's name. The result
// names no host path but the volumes the request restored or moved, pool volumes, and
// what libvirt itself lists or owns (emulators, firmware, its NVRAM directory).
//
// Stateless apart from the host facts, which answer from libvirt and cache per request.
#ifndef SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_H_
#define SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_H_

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "d3odiv_common.h"

class R3IDizOreriInterface;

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
};

// The host facts from libvirt, asked once per question for the life of the object.
class D3ODivLibvirtHostFacts : public D3ODivHostFacts {
 public:
  explicit D3ODivLibvirtHostFacts(R3IDizOreriInterface& intf) : _intf(intf) {}
  bool IsEmulator(const std::string& path) override;
  bool IsFirmware(const std::string& path, const std::string& virt_type,
                  const std::string& arch, const std::string& machine) override;
  bool IsPoolVolume(const std::string& path) override;

 private:
  R3IDizOreriInterface& _intf;
  bool _emulators_read = false;
  std::vector<std::string> _emulators;
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> _firmware;
  std::map<std::string, bool> _volumes;
};

// What one definition may hold beyond the allow-list.
struct D3ODivDefineArgs {
  // Disk sources that this request restored or moved; each is used by one disk at most.
  std::vector<std::string> volumes;
  // A new VM (codes 6 REBUILD, 7, 9) or the original VM defined again (code 6 ORIGIN).
  bool new_vm = true;
  // New VM: the NVRAM file this request copied for it (in libvirt's NVRAM directory);
  // any other nvram goes and libvirt makes fresh variables.
  std::string nvram_copy;
  // Original VM: its definition as libvirt held it before the recovery; the disks in
  // it may stay.
  std::string current_xml;
};

// The disk sources a recovery gives chains: prefix + last component of each chain's
// base file (top file with use_top); with an empty prefix the base file itself.
std::vector<std::string> D3ODivChainVolumes(const D3ODivDiskChainList& chains,
                                            const std::string& prefix, bool use_top = false);

// The filtered definition; "" when domain_xml is not a domain with a name. Every change
// is logged and, when changes is not null, appended to it as "dropped <what>" or
// "rewrote <what>".
std::string D3ODivFilterDomainXml(const std::string& domain_xml, const D3ODivDefineArgs& args,
                                  D3ODivHostFacts& host, std::vector<std::string>* changes);

#endif  // SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_H_
