// The filter's host facts from libvirt, each asked once per question and cached.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_boot_files.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_agent_op_domain_filter_tree.h"

using d3odiv_filter::MacKey;
using d3odiv_filter::Macs;
using d3odiv_filter::Node;
using d3odiv_filter::ReadDocument;
using d3odiv_filter::Secrets;
using d3odiv_filter::UuidKey;

// The list is fetched on the first call and kept for the life of the object. The flag is set
// before the query, so a query that fails is not repeated and later calls search whatever it left
// behind. Paths are compared as plain strings: another spelling of a listed binary, or a link to
// it, does not match.
bool D3ODivLibvirtHostFacts::IsEmulator(const std::string& path) {
  if (!_emulators_read) {
    _emulators_read = true;
    _intf.GetEmulators(_emulators);
  }
  return !path.empty() && std::find(_emulators.begin(), _emulators.end(), path) != _emulators.end();
}

// Answers are cached per virt_type, arch and machine. When the query for a named machine fails,
// the arch-wide list is stored under the original key, machine included, so the fallback runs once
// per machine. If both queries fail, what they left in the list is cached too and not asked for
// again.
bool D3ODivLibvirtHostFacts::IsFirmware(const std::string& path, const std::string& virt_type,
                                        const std::string& arch, const std::string& machine) {
  const auto key = std::make_tuple(virt_type, arch, machine);
  auto it = _firmware.find(key);
  if (it == _firmware.end()) {
    std::vector<std::string> paths;
    // A machine this host does not know still has the arch's firmware list.
    if (!_intf.GetFirmwarePaths(virt_type, arch, machine, paths) && !machine.empty()) {
      _intf.GetFirmwarePaths(virt_type, arch, "", paths);
    }
    it = _firmware.emplace(key, paths).first;
  }
  return !path.empty() && std::find(it->second.begin(), it->second.end(), path) != it->second.end();
}

namespace {

// An empty string stands for a relative path, a file that cannot be examined and storage that did
// not answer alike. Two empty identities therefore do not mean the same file, and a caller has to
// test for empty before it compares.
std::string IdentityOf(const std::string& path, bool steady) {
  if (path.empty() || path[0] != '/') return "";
  // The result lives in a shared_ptr that the callback holds by value. A callback still running
  // after the bound has passed then writes to memory that still exists, not to a stack frame that
  // is gone.
  auto identity = std::make_shared<std::string>();
  // Asked on the file's own storage with a bound: one that hangs names no file.
  if (!D3ODivCallOnStorageOf(path, D3ODivReplayTimeout(), identity, [path, steady, identity] {
        struct stat st;
        // stat follows links, so the identity is that of the file a link leads to. With steady set
        // the links are checked first, and a path that fails this check gets no identity.
        if ((!steady || D3ODivLinksStayPut(path)) && stat(path.c_str(), &st) == 0) {
          *identity = D3ODivStatIdentity(st);
        }
      })) {
    return "";
  }
  return *identity;
}

}  // namespace

std::string D3ODivLibvirtHostFacts::FileIdentity(const std::string& path) {
  return IdentityOf(path, false);
}

std::string D3ODivLibvirtHostFacts::SteadyFileIdentity(const std::string& path) {
  return IdentityOf(path, true);
}

// True only if lstat reports ENOENT below a directory whose links stay put. A timeout, a
// permission error or a relative path gives false, so false means "not known to be absent". Since
// lstat does not follow the last link, a dangling link counts as something being there.
bool D3ODivLibvirtHostFacts::NothingAt(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // The file itself may not exist, so its directory picks the storage. "/a/b.img" has its last
  // slash at 2 and gives "/a"; "/x" has it at 0, and the minimum length of 1 turns what would be
  // an empty string into "/".
  const std::string dir = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  auto nothing = std::make_shared<bool>(false);
  // Asked on the storage of the file's directory with a bound, as an identity is.
  return D3ODivCallOnStorageOf(dir, D3ODivReplayTimeout(), nothing, [path, dir, nothing] {
           struct stat st;
           *nothing = D3ODivLinksStayPut(dir) && lstat(path.c_str(), &st) != 0 &&
                      errno == ENOENT;
         }) &&
         *nothing;
}

bool D3ODivLibvirtHostFacts::IsPoolVolume(const std::string& path) {
  auto it = _volumes.find(path);
  // Both answers are cached, so a path that becomes a volume later keeps its first answer in this
  // object.
  if (it == _volumes.end()) it = _volumes.emplace(path, _intf.IsStorageVolume(path)).first;
  return it->second;
}

const D3ODivLibvirtHostFacts::OtherDomains& D3ODivLibvirtHostFacts::Others(
    const std::string& own_uuid) {
  auto it = _others.find(own_uuid);
  if (it != _others.end()) return it->second;
  // The entry is created before the query and filled in place, so a failed read is cached as well:
  // read stays false for this uuid and the MAC and secret checks keep answering from it.
  OtherDomains& others = _others[own_uuid];
  std::vector<std::string> xmls;
  others.read = _intf.GetOtherDomainXmls(own_uuid, xmls);
  for (const std::string& text : xmls) {
    Node domain;
    if (!ReadDocument(text, "domain", domain)) continue;
    Macs(domain, others.macs);
    Secrets(domain, others.secrets);
  }
  return others;
}

bool D3ODivLibvirtHostFacts::IsOtherDomainDisk(const std::string& path,
                                               const std::string& own_uuid) {
  // By what the path leads to; what is not known to be free counts as another's.
  return _inventory->For(_intf, own_uuid).Whose(path) != D3ODivHostInventory::kFree;
}

bool D3ODivLibvirtHostFacts::IsOtherDomainDiskForBoot(const std::string& path,
                                                      const std::string& own_uuid) {
  return _inventory->For(_intf, own_uuid).WhoseBootFile(path) != D3ODivHostInventory::kFree;
}

// Writes *why on each way out, also when the file is allowed, so why must not be null. With no
// directories configured the storage is not touched at all.
bool D3ODivLibvirtHostFacts::IsAllowedBootFile(const std::string& path, std::string* why) {
  const std::vector<std::string> dirs = D3ODivBootFileDirs();
  auto answer = std::make_shared<std::pair<bool, std::string>>(false, "");
  // Looked at on the file's own storage with a bound: one that hangs allows nothing.
  if (dirs.empty() || !D3ODivCallOnStorageOf(path, D3ODivReplayTimeout(), answer,
                                             [path, dirs, answer] {
        answer->first = D3ODivBelowBootFileDirs(path, dirs, &answer->second);
      })) {
    *why = dirs.empty() ? "not below a BootFileDirs directory (none is set)"
                        : "not looked at (its storage does not answer)";
    return false;
  }
  *why = answer->second;
  return answer->first;
}

// Asks libvirt on each call, with no cache here. HasDomain must return exactly 1; with another
// result, an empty uuid or a failed GetVmXml, the answer is an empty string.
std::string D3ODivLibvirtHostFacts::DomainXml(const std::string& uuid) {
  std::string xml;
  return !uuid.empty() && _intf.HasDomain(uuid) == 1 && _intf.GetVmXml(uuid, xml) ? xml : "";
}

// If the other domains could not be read, each MAC counts as taken. The MAC goes through MacKey
// before the search, so the entries in macs must have that same form.
bool D3ODivLibvirtHostFacts::IsOtherDomainMac(const std::string& mac,
                                              const std::string& own_uuid) {
  const OtherDomains& others = Others(own_uuid);
  return !others.read || std::find(others.macs.begin(), others.macs.end(), MacKey(mac)) !=
                             others.macs.end();
}

// As for MACs: an unread list makes the secret count as another domain's, and the uuid is looked
// up in its UuidKey form.
bool D3ODivLibvirtHostFacts::IsOtherDomainSecret(const std::string& secret_uuid,
                                                 const std::string& own_uuid) {
  const OtherDomains& others = Others(own_uuid);
  return !others.read || std::find(others.secrets.begin(), others.secrets.end(),
                                   UuidKey(secret_uuid)) != others.secrets.end();
}

std::string D3ODivLibvirtHostFacts::SecretVolume(const std::string& secret_uuid) {
  std::string volume;
  return _intf.GetSecretUsageVolume(secret_uuid, volume) ? volume : "";
}

// True for a LUKS header or a qcow2 header that names an encryption method. False also covers a
// file that cannot be opened, is too short or sits on storage that hangs, so it does not prove
// that the image is plain.
bool D3ODivLibvirtHostFacts::IsEncryptedImage(const std::string& path) {
  auto head = std::make_shared<std::vector<unsigned char>>();
  // Read on the file's own storage with a bound: one that hangs says nothing.
  if (!D3ODivCallOnStorageOf(path, D3ODivReplayTimeout(), head, [path, head] {
        // Opened as the image checks do: no link followed, never blocking on a FIFO.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        // 36 bytes reach just past the qcow2 encryption word, which takes bytes 32 to 35.
        head->resize(36);
        const ssize_t got = pread(fd, head->data(), head->size(), 0);
        close(fd);
        // Cut to what was really read, with an error counting as 0 bytes, so that the size check
        // after the call rejects a short file before bytes 32 to 35 are looked at.
        head->resize(got < 0 ? 0 : static_cast<size_t>(got));
      })) {
    return false;
  }
  if (head->size() < 36) return false;
  static const unsigned char kQcow2[] = {'Q', 'F', 'I', 0xfb};
  static const unsigned char kLuks[] = {'L', 'U', 'K', 'S', 0xba, 0xbe};
  if (memcmp(head->data(), kLuks, sizeof(kLuks)) == 0) return true;
  // qcow2: the encryption method, a big-endian word at offset 32 (0: none).
  return memcmp(head->data(), kQcow2, sizeof(kQcow2)) == 0 &&
         ((*head)[32] | (*head)[33] | (*head)[34] | (*head)[35]) != 0;
}
