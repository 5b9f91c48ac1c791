// The request's steps of defining a restored VM: the stored definition rebuilt on the
// restored volumes, then the allow-list filter run before libvirt defines it.
#include <string>

#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "zo_log.h"

std::string R3IDizOreriOP::RebuildVmConfigForOrignalFullRecovery(
    const std::string& backup_vm_config, const D3ODivDiskChainList& chains) {
  return D3ODivRebuildOriginalDomainXml(backup_vm_config, chains);
}

std::string R3IDizOreriOP::RebuildVmConfigForFullRecovery(const std::string& backup_vm_config,
                                                          const D3ODivDiskChainList& chains,
                                                          const D3ODivNewVmXmlArgs& args) {
  return D3ODivRebuildNewDomainXml(backup_vm_config, chains, args);
}

std::string R3IDizOreriOP::_FilterDefinition(const std::string& xml,
                                             const D3ODivDefineArgs& args) {
  D3ODivLibvirtHostFacts host(*zod_intf);
  const std::string filtered = D3ODivFilterDomainXml(xml, args, host, nullptr);
  if (filtered.empty()) {
    ZO_LOG(Error,
           "the restored definition is refused: not a domain with a name and its own "
           "uuid, or a disk it cannot have");
  }
  return filtered;
}

bool R3IDizOreriOP::_DefineRestoredVm(const std::string& xml, const D3ODivDefineArgs& args) {
  // libvirt's time, not the export's: it has bounds of its own.
  D3ODivOffStorage off;
  const std::string filtered = _FilterDefinition(xml, args);
  return !filtered.empty() && zod_intf->CreateVm(filtered);
}
