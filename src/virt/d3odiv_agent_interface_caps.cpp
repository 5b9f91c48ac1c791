// What libvirt offers for a domain definition: the emulators of its capabilities, the
// firmware files of its domain capabilities, the other domains' definitions and what
// its secrets are for. Same locking rule as the rest of the
// class: each operation holds libvirt_lock for its whole run.
#include <grp.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <pwd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Two spellings of one UUID (libvirt takes either case, with or without dashes): the
// request's own VM is never another domain for being spelled otherwise.
bool SameUuid(const std::string& a, const std::string& b) {
  auto canonical = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
  };
  return canonical(a) == canonical(b);
}

// Appends the text of every element `tag` at any depth below the cursor's level.
void CollectTexts(bl::BlMarkup& xml, const char* tag, int depth, std::vector<std::string>& out) {
  if (depth > 8) return;
  xml.ResetMainPos();
  while (xml.FindElem()) {
    if (xml.GetTagName() == tag) {
      const std::string text = xml.GetData();
      if (!text.empty()) out.push_back(text);
      continue;
    }
    xml.IntoElem();
    CollectTexts(xml, tag, depth + 1, out);
    xml.OutOfElem();
  }
}

// One half of a DAC label: "+<number>", or a name (a number where no such name is).
bool LabelId(const std::string& text, bool user, unsigned* id) {
  if (text.empty()) return false;
  const bool numeric = text[0] == '+';
  const std::string name = numeric ? text.substr(1) : text;
  if (!numeric) {
    std::vector<char> buffer(16384);
    if (user) {
      struct passwd pw, *found = nullptr;
      if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        *id = found->pw_uid;
        return true;
      }
    } else {
      struct group gr, *found = nullptr;
      if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) == 0 && found) {
        *id = found->gr_gid;
        return true;
      }
    }
  }
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
      name.size() > 9) {
    return false;
  }
  *id = static_cast<unsigned>(std::stoul(name));
  return true;
}

}  // namespace

bool R3IDizOreriInterface::GetQemuOwner(const std::string& virt_type, uid_t* uid, gid_t* gid) {
  std::string caps_text;
  {
    LibvirtCalls guard;
    if (_Conn() == nullptr) return false;
    D3ODivVirText caps(virConnectGetCapabilities(_Conn()));
    if (!caps) {
      ZO_LOG(Error, "virConnectGetCapabilities failed: %s", D3ODivVirLastError().c_str());
      return false;
    }
    caps_text = caps.get();
  }
  bl::BlMarkup xml;
  if (!xml.SetDoc(caps_text)) return false;
  xml.ResetPos();
  if (!xml.FindElem("capabilities") || !xml.IntoElem() || !xml.FindElem("host") ||
      !xml.IntoElem()) {
    return false;
  }
  std::string label;
  while (label.empty() && xml.FindElem("secmodel")) {
    xml.IntoElem();
    if (xml.FindElem("model") && xml.GetData() == "dac") {
      // The label of this virt type; the first one where none is its own.
      while (xml.FindElem("baselabel")) {
        if (label.empty() || xml.GetAttrib("type") == virt_type) label = xml.GetData();
      }
    }
    xml.OutOfElem();
  }
  const size_t colon = label.find(':');
  unsigned u = 0, g = 0;
  if (colon == std::string::npos || !LabelId(label.substr(0, colon), true, &u) ||
      !LabelId(label.substr(colon + 1), false, &g)) {
    ZO_LOG(Error, "libvirt names no user and group for qemu: [%s]", label.c_str());
    return false;
  }
  *uid = u;
  *gid = g;
  return true;
}

bool R3IDizOreriInterface::GetEmulators(std::vector<std::string>& paths) {
  LibvirtCalls guard;
  if (_Conn() == nullptr) return false;
  D3ODivVirText caps(virConnectGetCapabilities(_Conn()));
  bl::BlMarkup xml;
  if (!caps || !xml.SetDoc(caps.get())) {
    ZO_LOG(Error, "virConnectGetCapabilities failed: %s", D3ODivVirLastError().c_str());
    return false;
  }
  xml.ResetPos();
  if (!xml.FindElem("capabilities") || !xml.IntoElem()) return false;
  // guest/arch/emulator and guest/arch/domain/emulator.
  while (xml.FindElem("guest")) {
    xml.IntoElem();
    CollectTexts(xml, "emulator", 0, paths);
    xml.OutOfElem();
  }
  return true;
}

bool R3IDizOreriInterface::GetFirmwarePaths(const std::string& virt_type, const std::string& arch,
                                            const std::string& machine,
                                            std::vector<std::string>& paths) {
  LibvirtCalls guard;
  if (_Conn() == nullptr) return false;
  auto or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  D3ODivVirText caps(virConnectGetDomainCapabilities(_Conn(), nullptr, or_null(arch),
                                                     or_null(machine), or_null(virt_type), 0));
  bl::BlMarkup xml;
  if (!caps || !xml.SetDoc(caps.get())) {
    ZO_LOG(Warn, "virConnectGetDomainCapabilities(%s, %s, %s) failed: %s", virt_type.c_str(),
           arch.c_str(), machine.c_str(), D3ODivVirLastError().c_str());
    return false;
  }
  xml.ResetPos();
  if (xml.FindElem("domainCapabilities") && xml.IntoElem() && xml.FindElem("os") &&
      xml.IntoElem() && xml.FindElem("loader") && xml.IntoElem()) {
    while (xml.FindElem("value")) {
      const std::string text = xml.GetData();
      if (!text.empty()) paths.push_back(text);
    }
  }
  return true;
}

bool R3IDizOreriInterface::GetOtherDomainXmls(const std::string& own_uuid,
                                              std::vector<std::string>& xmls) {
  LibvirtCalls guard;
  std::vector<D3ODivVirDomain> owned;
  if (!_ListAllDomains(VIR_CONNECT_LIST_DOMAINS_ACTIVE | VIR_CONNECT_LIST_DOMAINS_INACTIVE,
                       owned)) {
    return false;
  }
  bool all = true;
  for (size_t i = 0; i < owned.size(); ++i) {
    char uuid[VIR_UUID_STRING_BUFLEN] = {0};
    if (virDomainGetUUIDString(owned[i].get(), uuid) != 0) {
      all = false;
      continue;
    }
    if (SameUuid(own_uuid, uuid)) continue;
    // A running domain's disks and the ones it gets at its next start.
    for (unsigned flags : {0u, static_cast<unsigned>(VIR_DOMAIN_XML_INACTIVE)}) {
      std::string xml;
      if (!_ReadOtherDefinition(guard, owned[i].get(), uuid, flags, &xml)) {
        all = false;
      } else if (!xml.empty()) {
        xmls.push_back(std::move(xml));
      }
    }
  }
  return all;
}

bool R3IDizOreriInterface::_ReadOtherDefinition(LibvirtCalls& held, virDomainPtr listed,
                                                const char* uuid, unsigned flags,
                                                std::string* xml) {
  // A domain undefined and defined again since the listing (an operator's virsh define
  // after an undefine, a tool that redefines so) is no longer the listed handle's: it
  // is looked up again by its UUID and read as it is now, once its define has had a
  // moment to end. A domain gone uses nothing.
  const int kReads = 5;
  const int kFirstPauseMs = 10;  // doubled at each read: about 150 ms in all
  D3ODivVirDomain again;
  virDomainPtr domain = listed;
  for (int read = 1;; ++read) {
    D3ODivVirText text(virDomainGetXMLDesc(domain, VIR_DOMAIN_XML_SECURE | flags));
    if (text) {
      *xml = text.get();
      return true;
    }
    const std::string why = D3ODivVirLastError();
    again.reset(virDomainLookupByUUIDString(_Conn(), uuid));
    if (!again) {
      const virErrorPtr err = virGetLastError();
      if (err != nullptr && err->code == VIR_ERR_NO_DOMAIN) return true;
    }
    if (!again || read == kReads) {
      ZO_LOG(Error, "definition of domain %s cannot be read: %s", uuid, why.c_str());
      return false;
    }
    domain = again.get();
    // Without the process-wide lock: every other request's libvirt call would wait too.
    held.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kFirstPauseMs << (read - 1)));
    held.lock();
  }
}

bool R3IDizOreriInterface::GetSecretUsageVolume(const std::string& secret_uuid,
                                                std::string& volume) {
  LibvirtCalls guard;
  if (_Conn() == nullptr || secret_uuid.empty()) return false;
  virSecretPtr secret = virSecretLookupByUUIDString(_Conn(), secret_uuid.c_str());
  if (secret == nullptr) return false;
  // Only the usage (the value is read only to copy it, CopySecretForVolume).
  const bool is_volume = virSecretGetUsageType(secret) == VIR_SECRET_USAGE_TYPE_VOLUME;
  const char* usage = is_volume ? virSecretGetUsageID(secret) : nullptr;
  if (usage != nullptr) volume = usage;
  virSecretFree(secret);
  return usage != nullptr && !volume.empty();
}

namespace {

struct SecretFree {
  void operator()(virSecretPtr secret) const { virSecretFree(secret); }
};
typedef std::unique_ptr<virSecret, SecretFree> OwnedSecret;

}  // namespace

bool R3IDizOreriInterface::GetVolumeSecret(const std::string& volume, std::string& secret_uuid) {
  LibvirtCalls guard;
  if (_Conn() == nullptr || volume.empty()) return false;
  OwnedSecret secret(virSecretLookupByUsage(_Conn(), VIR_SECRET_USAGE_TYPE_VOLUME, volume.c_str()));
  char uuid[VIR_UUID_STRING_BUFLEN];
  if (!secret || virSecretGetUUIDString(secret.get(), uuid) != 0) return false;
  secret_uuid = uuid;
  return true;
}

namespace {

// A secret's value as libvirt hands it over; wiped and freed with its owner.
struct SecretValue {
  unsigned char* data = nullptr;
  size_t size = 0;
  SecretValue() = default;
  SecretValue(const SecretValue&) = delete;
  SecretValue& operator=(const SecretValue&) = delete;
  ~SecretValue() {
    if (data == nullptr) return;
    explicit_bzero(data, size);
    free(data);
  }
};

// Reads the value of the secret from names (its UUID, or the volume it is for); false
// with *why when libvirt gives none (no such secret, or a private one).
bool ReadSecretValue(virConnectPtr conn, const std::string& from, bool by_uuid,
                     SecretValue* value, std::string* why) {
  if (conn == nullptr) {
    *why = "no libvirt connection";
    return false;
  }
  OwnedSecret source(by_uuid ? virSecretLookupByUUIDString(conn, from.c_str())
                             : virSecretLookupByUsage(conn, VIR_SECRET_USAGE_TYPE_VOLUME,
                                                      from.c_str()));
  value->data = source ? virSecretGetValue(source.get(), &value->size, 0) : nullptr;
  if (value->data == nullptr) {
    *why = D3ODivVirLastError();
    return false;
  }
  return true;
}

}  // namespace

bool R3IDizOreriInterface::CopySecretForVolume(const std::string& from, bool by_uuid,
                                               const std::string& uuid, const std::string& volume,
                                               std::string* why) {
  LibvirtCalls guard;
  SecretValue value;
  if (!ReadSecretValue(_Conn(), from, by_uuid, &value, why)) return false;
  bl::BlMarkup xml;
  xml.AddElem("secret");
  xml.SetAttrib("ephemeral", "no");
  xml.SetAttrib("private", "yes");
  xml.IntoElem();
  xml.AddElem("uuid", uuid);
  xml.AddElem("usage");
  xml.SetAttrib("type", "volume");
  xml.IntoElem();
  xml.AddElem("volume", volume);
  OwnedSecret copy(virSecretDefineXML(_Conn(), xml.GetDoc().c_str(), 0));
  const bool set = copy && virSecretSetValue(copy.get(), value.data, value.size, 0) == 0;
  if (!set) *why = D3ODivVirLastError();
  // A copy without its value serves nothing: it goes at once (the record undoes it too).
  if (copy && !set) virSecretUndefine(copy.get());
  return set;
}

bool R3IDizOreriInterface::SecretValueReadable(const std::string& from, bool by_uuid,
                                               std::string* why) {
  LibvirtCalls guard;
  SecretValue value;
  return ReadSecretValue(_Conn(), from, by_uuid, &value, why);
}

bool R3IDizOreriInterface::RemoveSecret(const std::string& uuid) {
  LibvirtCalls guard;
  if (_Conn() == nullptr) return false;
  OwnedSecret secret(virSecretLookupByUUIDString(_Conn(), uuid.c_str()));
  if (!secret) {
    virErrorPtr err = virGetLastError();
    return err != nullptr && err->code == VIR_ERR_NO_SECRET;
  }
  if (virSecretUndefine(secret.get()) == 0) return true;
  ZO_LOG(Error, "secret %s not undefined: %s", uuid.c_str(), D3ODivVirLastError().c_str());
  return false;
}
