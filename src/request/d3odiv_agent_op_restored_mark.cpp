// The mark of the point a restored VM is made of, and the check of a VM so marked (see
// the header).
#include "d3odiv_agent_op_restored_mark.h"

#include <libvirt/libvirt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <tuple>

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_name_hold.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_log.h"

namespace {

// The files a state list names, one state each, in sorted order: two lists of one set
// of files compare alike whatever order each was taken in.
std::vector<std::string> SortedStates(const std::string& states) {
  std::vector<std::string> sorted;
  std::istringstream in(states);
  std::string one;
  while (std::getline(in, one, ',')) sorted.push_back(one);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::string PathState(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? D3ODivFileState(st) : "";
}

// Each state of a state list cut to what the file is (device, inode, device it is), in
// sorted order: what a VM that ran keeps of its volumes' states.
std::vector<std::string> SortedIdentities(const std::string& states) {
  std::vector<std::string> identities;
  for (const std::string& state : SortedStates(states)) {
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) {
      end = state.find(':', field == 0 ? 0 : end + 1);
    }
    identities.push_back(state.substr(0, end));
  }
  std::sort(identities.begin(), identities.end());
  return identities;
}

}  // namespace

bool D3ODivMarkRestoredFrom(std::string& domain_xml, const D3ODivMountRequest& request,
                            const std::string& volumes) {
  std::vector<std::pair<std::string, std::string>> attrs = {
      {"root", request.root}, {"uuid", request.uuid}, {"timestamp", request.timestamp}};
  if (!volumes.empty()) attrs.emplace_back("volumes", volumes);
  if (request.power_on) attrs.emplace_back("start", "1");
  return D3ODivSetAgentMark(domain_xml, kD3ODivRestoredFromUri, "point", attrs);
}

std::function<bool(std::string&)> D3ODivMarkOfMoves(const D3ODivMountRequest& request,
                                                    const D3ODivMountMoves& moves,
                                                    const std::string& vm_uuid) {
  return [&request, &moves, vm_uuid](std::string& text) {
    const std::string states = moves.States();
    // Recorded as defined: a retry starts that very definition.
    return !states.empty() && D3ODivMarkRestoredFrom(text, request, states) &&
           D3ODivRememberMadeVm(vm_uuid, request, states, text);
  };
}

namespace {

// What the agent's record of a made domain holds, one field a line, then the definition
// it defined (older records: none).
struct MadeVm {
  std::string root, uuid, timestamp, volumes;
  bool start = false;
  std::string definition;
};

// A definition the agent defines is at most 4 MiB; the states of its disks far less.
const off_t kMaxMadeVmBytes = 8 << 20;

std::string MadeVmDir() { return D3ODivParentOf(D3ODIV_RECORD_DIR) + "/made"; }

std::string MadeVmPath(const std::string& vm_uuid) {
  const std::string canonical = D3ODivCanonicalUuid(vm_uuid);
  return canonical.empty() ? "" : MadeVmDir() + "/" + canonical;
}

bool ReadMadeVm(const std::string& vm_uuid, MadeVm* made) {
  const std::string path = MadeVmPath(vm_uuid);
  std::string text;
  if (path.empty() || !D3ODivReadFileWhole(path, kMaxMadeVmBytes, &text)) return false;
  std::istringstream in(text);
  std::string start;
  if (!std::getline(in, made->root) || !std::getline(in, made->uuid) ||
      !std::getline(in, made->timestamp) || !std::getline(in, made->volumes) ||
      !std::getline(in, start)) {
    return false;
  }
  made->start = start == "1";
  made->definition.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Past kD3ODivMaxMadeVms records, the oldest go: their answers were lost longest ago.
void DropOldestMadeVms(const std::string& dir) {
  std::vector<std::pair<struct timespec, std::string>> entries;
  bl::BlDirectory::BlDirForEach(dir, [&](const char* name, unsigned char) {
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0) entries.push_back({st.st_mtim, name});
    return true;
  });
  if (entries.size() <= kD3ODivMaxMadeVms) return;
  const size_t over = entries.size() - kD3ODivMaxMadeVms;
  std::nth_element(entries.begin(), entries.begin() + over, entries.end(),
                   [](const auto& a, const auto& b) {
                     return std::tie(a.first.tv_sec, a.first.tv_nsec, a.second) <
                            std::tie(b.first.tv_sec, b.first.tv_nsec, b.second);
                   });
  for (size_t i = 0; i < over; ++i) unlink((dir + "/" + entries[i].second).c_str());
  ZO_LOG(Warn, "more than %zu vms made by mount recoveries recorded: the %zu oldest records "
         "dropped, a retry of their requests is no longer answered by them",
         kD3ODivMaxMadeVms, over);
}

// The first file a disk of any device of the definition names (a CD-ROM's image too)
// that is none of volumes' files; "" when there is none. A mount recovery's VM keeps
// its other drives empty.
std::string FileBeyondVolumes(const std::string& text,
                              const std::vector<D3ODivRestoredVolume>& volumes) {
  std::vector<std::string> own;
  for (const D3ODivRestoredVolume& volume : volumes) {
    own.push_back(volume.path);
    for (const D3ODivChainFile& file : volume.backing) own.push_back(file.path);
  }
  bl::BlMarkup xml;
  if (!D3ODivIntoDomainDevices(xml, text)) return "no devices";
  while (xml.FindElem("disk")) {
    for (const std::string& file : D3ODivDiskFiles(xml.GetSubDoc())) {
      if (!file.empty() && std::find(own.begin(), own.end(), file) == own.end()) return file;
    }
  }
  return "";
}

}  // namespace

bool D3ODivRememberMadeVm(const std::string& vm_uuid, const D3ODivMountRequest& request,
                          const std::string& volumes, const std::string& definition) {
  const std::string path = MadeVmPath(vm_uuid);
  const std::string text = request.root + "\n" + request.uuid + "\n" + request.timestamp +
                           "\n" + volumes + "\n" + (request.power_on ? "1" : "0") + "\n" +
                           definition;
  if (path.empty() || !D3ODivMakeRecordDir(MadeVmDir()) || !D3ODivWriteFileWhole(path, text)) {
    ZO_LOG(Error, "record of vm %s made of backup point %s not written", vm_uuid.c_str(),
           request.PointDir().c_str());
    return false;
  }
  DropOldestMadeVms(MadeVmDir());
  return true;
}

void D3ODivForgetMadeVm(const std::string& vm_uuid) {
  const std::string path = MadeVmPath(vm_uuid);
  if (path.empty()) return;
  // The one a write cut short left too (D3ODivWriteFileWhole's temporary name).
  const bool gone = unlink(path.c_str()) == 0;
  if ((unlink((path + ".new").c_str()) == 0) || gone) D3ODivSyncDir(MadeVmDir());
}

void D3ODivForgetMadeVmOfRoot(const std::string& vm_uuid, const std::string& root) {
  MadeVm made;
  // A record that cannot be read (cut short, or only its temporary file written) is the
  // request's as well: the UUID was new to it.
  if (ReadMadeVm(vm_uuid, &made) && made.root != root) return;
  D3ODivForgetMadeVm(vm_uuid);
}

std::string D3ODivMadeVmDefinition(const std::string& vm_uuid) {
  MadeVm made;
  return ReadMadeVm(vm_uuid, &made) ? made.definition : "";
}

std::vector<std::string> D3ODivVmsMarkedFrom(R3IDizOreriInterface& intf,
                                             const D3ODivMountRequest& request,
                                             std::vector<std::string>* volumes) {
  D3ODivOffStorage off;
  std::vector<std::pair<std::string, std::string>> found;
  std::vector<std::string> marked;
  if (!intf.GetDomainMetadata(kD3ODivRestoredFromUri, found)) return marked;
  for (const auto& domain : found) {
    bl::BlMarkup xml;
    if (!xml.SetDoc(domain.second)) continue;
    xml.ResetPos();
    if (xml.FindElem() && xml.GetAttrib("root") == request.root &&
        xml.GetAttrib("uuid") == request.uuid && xml.GetAttrib("timestamp") == request.timestamp) {
      marked.push_back(domain.first);
      if (volumes != nullptr) volumes->push_back(xml.GetAttrib("volumes"));
    }
  }
  return marked;
}

std::string D3ODivVmRestoredFrom(R3IDizOreriInterface& intf, const D3ODivMountRequest& request) {
  const std::vector<std::string> marked = D3ODivVmsMarkedFrom(intf, request);
  for (size_t i = 0; i < marked.size(); ++i) {
    std::string text;
    std::vector<D3ODivRestoredVolume> volumes;
    std::string why;
    // Its states and start as the agent recorded them, never as the mark says.
    MadeVm made;
    if (!ReadMadeVm(marked[i], &made) || made.root != request.root ||
        made.uuid != request.uuid || made.timestamp != request.timestamp) {
      why = "this agent has no record of making it so";
    } else if (!intf.GetVmXml(marked[i], text, true)) {
      why = "its definition cannot be read";
    } else if (!D3ODivDefinedVolumes(text, &volumes)) {
      why = "a disk of it names no file";
    } else if (!(why = FileBeyondVolumes(text, volumes)).empty()) {
      why = "it names " + why + ", no file its restore moved";
    } else {
      // A repeat of a request that starts its VM: started, it is what that request left.
      why = D3ODivNotAsRestored(intf, marked[i], text, made.volumes, volumes,
                                made.start && request.power_on);
    }
    if (why.empty()) {
      ZO_LOG(Info, "backup point %s was restored before as vm %s", request.PointDir().c_str(),
             marked[i].c_str());
      return marked[i];
    }
    ZO_LOG(Info, "vm %s was made of backup point %s, but %s: not the answer to this request",
           marked[i].c_str(), request.PointDir().c_str(), why.c_str());
  }
  return "";
}

std::string D3ODivFileState(const struct stat& st) {
  char text[192];
  snprintf(text, sizeof(text), "%llu:%llu:%llu:%lld:%lld.%09ld:%lld.%09ld",
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(S_ISBLK(st.st_mode) ? st.st_rdev : 0),
           static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

std::string D3ODivVolumeStates(const std::vector<D3ODivRestoredVolume>& volumes) {
  std::string all;
  const auto add = [&all](const std::string& path) {
    const std::string one = PathState(path);
    all += (all.empty() ? "" : ",") + one;
    return !one.empty();
  };
  for (const D3ODivRestoredVolume& volume : volumes) {
    if (!add(volume.path)) return "";
    for (const D3ODivChainFile& file : volume.backing) {
      if (!add(file.path)) return "";
    }
  }
  return all;
}

bool D3ODivDefinedVolumes(const std::string& text, std::vector<D3ODivRestoredVolume>* volumes) {
  bl::BlMarkup xml;
  if (!D3ODivIntoDomainDevices(xml, text)) return false;
  while (xml.FindElem("disk")) {
    const std::string device = xml.GetAttrib("device");
    if (!device.empty() && device != "disk") continue;
    const std::vector<std::string> files = D3ODivDiskFiles(xml.GetSubDoc());
    if (files.empty() || std::find(files.begin(), files.end(), "") != files.end()) return false;
    D3ODivRestoredVolume volume;
    volume.path = files.front();
    for (size_t i = 1; i < files.size(); ++i) volume.backing.push_back({files[i], ""});
    volumes->push_back(volume);
  }
  return true;
}

std::string D3ODivNotAsRestored(R3IDizOreriInterface& intf, const std::string& made,
                                const std::string& text, const std::string& recorded,
                                const std::vector<D3ODivRestoredVolume>& volumes,
                                bool started_by_it) {
  struct stat st;
  const std::string watch = D3ODivLateDefineDir(D3ODIV_RECORD_DIR) + "/" + made;
  if (lstat(watch.c_str(), &st) == 0 || errno != ENOENT) {
    return "a define of it that came after its restore was undone is watched for";
  }
  if (recorded.empty()) return "its restore recorded no state of its volumes";
  int state = 0, reason = 0;
  if (!intf.GetVmState(made, &state, &reason)) return "libvirt cannot tell its state";
  const bool ran = state != VIR_DOMAIN_SHUTOFF || reason != VIR_DOMAIN_SHUTOFF_UNKNOWN;
  if (ran && !started_by_it) return "it was started since";
  std::vector<D3ODivRestoredVolume> defined;
  std::vector<std::string> sources, expected;
  const bool read = D3ODivDefinedVolumes(text, &defined);
  for (const D3ODivRestoredVolume& volume : defined) sources.push_back(volume.path);
  for (const D3ODivRestoredVolume& volume : volumes) expected.push_back(volume.path);
  std::sort(sources.begin(), sources.end());
  std::sort(expected.begin(), expected.end());
  if (!read || sources != expected) {
    return "its disks are not the volumes the restore made";
  }
  const std::string now = D3ODivVolumeStates(volumes);
  if (now.empty() || (ran ? SortedIdentities(now) != SortedIdentities(recorded)
                          : SortedStates(now) != SortedStates(recorded))) {
    return "its volumes changed since";
  }
  return "";
}
