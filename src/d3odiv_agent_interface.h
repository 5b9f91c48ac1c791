// R3IDizOreriInterface: the agent's only user of libvirt. One object per request owns
// that request's connection to "qemu:///system" and closes it in its destructor.
//
// Every public operation holds the process-wide libvirt_lock for its whole run (opening
// and closing connections included), so at most one libvirt operation of the whole
// process runs at a time. Private helpers never take the lock; they run only under a
// public operation that holds it. Each operation releases every libvirt handle it gets.
#ifndef SRC_D3ODIV_AGENT_INTERFACE_H_
#define SRC_D3ODIV_AGENT_INTERFACE_H_

#include <libvirt/libvirt.h>

#include <memory>
#include <mutex>
#include <string>

class R3IDizOreriInterface {
 public:
  R3IDizOreriInterface() = default;
  ~R3IDizOreriInterface();

  // Connection and domains.
  // 0, or 1813 (ZO_ERROR_CONNECT_TO_HOST_FAILED) when the connection cannot be opened.
  int Init();
  // Defines (does not start) a persistent domain from a complete domain XML text.
  bool CreateVm(const std::string& vm_xml_string);
  // True when a domain of exactly that name exists.
  bool CheckSameName(std::string new_name);
  // Stops a running domain hard, then starts it; true when it was started.
  bool RebootVm(const std::string& vm_uuid);
  // The secure XML of the first domain libvirt lists, "" when there is none.
  bool GetDefaultVmConfigXml(std::string& new_vm_xml);

 private:
  R3IDizOreriInterface(const R3IDizOreriInterface&);
  R3IDizOreriInterface& operator=(const R3IDizOreriInterface&);

  static std::mutex libvirt_lock;

  virConnectPtr _libvirt_client = nullptr;
};

// Owners of libvirt handles, so that every path of an operation frees what it got.
struct D3ODivVirDomainFree {
  void operator()(virDomainPtr domain) const { virDomainFree(domain); }
};
typedef std::unique_ptr<virDomain, D3ODivVirDomainFree> D3ODivVirDomain;

struct D3ODivVirPoolFree {
  void operator()(virStoragePoolPtr pool) const { virStoragePoolFree(pool); }
};
typedef std::unique_ptr<virStoragePool, D3ODivVirPoolFree> D3ODivVirPool;

struct D3ODivVirVolumeFree {
  void operator()(virStorageVolPtr volume) const { virStorageVolFree(volume); }
};
typedef std::unique_ptr<virStorageVol, D3ODivVirVolumeFree> D3ODivVirVolume;

// A text that libvirt allocated, freed with free().
struct D3ODivVirTextFree {
  void operator()(char* text) const { free(text); }
};
typedef std::unique_ptr<char, D3ODivVirTextFree> D3ODivVirText;

// The message of the calling thread's last libvirt error ("no error" when none).
std::string D3ODivVirLastError();

#endif  // SRC_D3ODIV_AGENT_INTERFACE_H_
