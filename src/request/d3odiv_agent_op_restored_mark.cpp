// The mark of the point a restored VM is made of, and the check of a VM so marked (see
// the header).
#include "d3odiv_agent_op_restored_mark.h"

#include <libvirt/libvirt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_record_replay.h"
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
                                                    const D3ODivMountMoves& moves) {
  return [&request, &moves](std::string& text) {
    const std::string states = moves.States();
    return !states.empty() && D3ODivMarkRestoredFrom(text, request, states);
  };
}

std::vector<std::string> D3ODivVmsMarkedFrom(R3IDizOreriInterface& intf,
                                             const D3ODivMountRequest& request,
                                             std::vector<std::string>* volumes,
                                             std::vector<bool>* started) {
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
      if (started != nullptr) started->push_back(xml.GetAttrib("start") == "1");
    }
  }
  return marked;
}

std::string D3ODivVmRestoredFrom(R3IDizOreriInterface& intf, const D3ODivMountRequest& request) {
  std::vector<std::string> recorded;
  std::vector<bool> started;
  const std::vector<std::string> marked =
      D3ODivVmsMarkedFrom(intf, request, &recorded, &started);
  for (size_t i = 0; i < marked.size() && i < recorded.size(); ++i) {
    std::string text;
    std::vector<D3ODivRestoredVolume> volumes;
    std::string why;
    if (!intf.GetVmXml(marked[i], text, true)) {
      why = "its definition cannot be read";
    } else if (!D3ODivDefinedVolumes(text, &volumes)) {
      why = "a disk of it names no file";
    } else {
      // A repeat of a request that starts its VM: started, it is what that request left.
      why = D3ODivNotAsRestored(intf, marked[i], text, recorded[i], volumes,
                                started[i] && request.power_on);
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
