// Reading a backup point's backup_vm_info.xml, the list of backup-point directories a
// recovery applies, and the recovery's size.
#include "d3odiv_agent_op_backup_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_util.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_lanfree.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Finds the next sibling named tag and reads its text; logs "<tag> not found" when absent.
bool ReadElem(bl::BlMarkup& xml, const char* tag, std::string& out) {
  if (!xml.FindElem(tag)) {
    ZO_LOG(Error, "%s not found", tag);
    return false;
  }
  out = xml.GetData();
  return true;
}

// path, type, capacity and allocation of one chain file, at the current level. The
// description is written with all four; one missing makes the file unusable.
bool ReadChainFile(bl::BlMarkup& xml, D3ODivDisk& disk) {
  if (!ReadElem(xml, "path", disk._path) || !ReadElem(xml, "type", disk._disk_type) ||
      !ReadElem(xml, "capacity", disk._capacity) ||
      !ReadElem(xml, "allocation", disk._allocation)) {
    return false;
  }
  // Recoveries join the last component to directories: it must be one file name.
  if (disk._path.size() >= PATH_MAX ||
      !D3ODivIsSingleComponent(D3ODivPathLastComponent(disk._path))) {
    ZO_LOG(Error, "invalid disk path: %s", disk._path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool D3ODivLoadDescription(bl::BlMarkup& xml, const std::string& path, uint64_t max_bytes) {
  // Never created, never waited on (a FIFO).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const auto too_large = [&](long long size) {
    if (max_bytes == D3ODIV_DEFINITION_MAX_BYTES) {
      ZO_LOG(Error, "domain definition %s holds %lld bytes: %s, refused", path.c_str(), size,
             D3ODivDefinitionOverBound().c_str());
    } else {
      ZO_LOG(Error,
             "description file %s holds %lld bytes, more than the %llu a description "
             "may: refused",
             path.c_str(), size, static_cast<unsigned long long>(max_bytes));
    }
  };
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && static_cast<uint64_t>(st.st_size) > max_bytes) {
    too_large(static_cast<long long>(st.st_size));
    ok = false;
  }
  // Sized by the file (not by the bound: a restore loads three), read up to one byte
  // past the bound: a file that grew since is refused too.
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    for (;;) {
      if (done == text.size()) {
        if (done > max_bytes) break;
        text.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes + 1, done * 2)));
      }
      const ssize_t got = read(fd, &text[done], text.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      done += static_cast<size_t>(got);
    }
    if (done > max_bytes) {
      too_large(static_cast<long long>(done));
      ok = false;
    }
    text.resize(done);
  }
  close(fd);
  return ok && xml.SetDoc(text);
}

std::string D3ODivRepeatedName(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) return name;
  }
  return std::string();
}

std::string D3ODivPointNameClash(const D3ODivDiskChainList& chains, bool tops_only,
                                 bool bitmaps, std::string* files) {
  std::vector<std::string> names, whose;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    for (const D3ODivDisk& file : chain) {
      names.push_back(D3ODivPathLastComponent(file._path));
      whose.push_back(file._path);
      if (bitmaps) {
        names.push_back(names.back() + D3ODIV_LANFREE_BITMAP_SUFFIX);
        whose.push_back("the bitmap of " + file._path);
      }
      if (tops_only) break;
    }
  }
  const std::string clash = D3ODivRepeatedName(names);
  if (files != nullptr) {
    files->clear();
    for (size_t i = 0; !clash.empty() && i < names.size(); ++i) {
      if (names[i] == clash) *files += (files->empty() ? "" : " and ") + whose[i];
    }
  }
  return clash;
}

bool D3ODivReadBackupVmInfo(BackupVmInfo& vm_info, const std::string& vm_info_path) {
  bl::BlMarkup xml;
  if (vm_info_path.size() >= PATH_MAX || !D3ODivLoadDescription(xml, vm_info_path)) {
    ZO_LOG(Error, "Load xml file failed, xml file: %s", vm_info_path.c_str());
    return false;
  }
  xml.ResetPos();
  if (!xml.FindElem("virtual_machine")) {
    ZO_LOG(Error, "virtual_machine not found");
    return false;
  }
  xml.IntoElem();

  std::string text;
  if (!ReadElem(xml, "vm_uuid", vm_info._vm_uuid) || !ReadElem(xml, "vm_name", vm_info._vm_name) ||
      !ReadElem(xml, "bk_mode", text)) {
    return false;
  }
  vm_info._backup_mode = bl::BlUtil::BlStringToNum<int32_t>(text);
  // A missing flag reads as 0 rather than as the text of the element before it.
  vm_info._backup_flag =
      xml.FindElem("backup_flag") ? bl::BlUtil::BlStringToNum<int32_t>(xml.GetData()) : 0;
  if (vm_info._backup_mode == 3) {
    if (!ReadElem(xml, "backup_timestamp", vm_info._prev_timepoint)) {
      return false;
    }
    // Names the full point beside the diff point: one directory name.
    if (!D3ODivIsSingleComponent(vm_info._prev_timepoint)) {
      ZO_LOG(Error, "invalid backup_timestamp: %s", vm_info._prev_timepoint.c_str());
      return false;
    }
  }

  vm_info._backup_chain.clear();
  while (xml.FindElem("api_backup_chain")) {
    vm_info._backup_chain.push_back(xml.GetData());
  }
  while (xml.FindElem("lun_backup_chain")) {
    vm_info._backup_chain.push_back(xml.GetData());
    vm_info._lanfree = true;
  }
  vm_info._backup_type =
      xml.FindElem("backup_type") ? bl::BlUtil::BlStringToNum<int32_t>(xml.GetData()) : 1;
  ZO_LOG(Info, "bkmode = %d, flag = %d, type = %d", vm_info._backup_mode, vm_info._backup_flag,
         vm_info._backup_type);

  if (xml.FindElem("timepoint")) {
    vm_info._timepoint = xml.GetData();
    vm_info._snapshot_name = D3ODIV_SNAPSHOT_PREFIX + vm_info._timepoint;
  } else {
    ZO_LOG(Error, "timepoint not found");
  }

  const std::string dir = bl::BlDirectory::BlGetParentPath(vm_info_path);
  auto physical = [&dir](const std::string& path) {
    return bl::BlFile::BlFileGetSize(dir + "/" + D3ODivPathLastComponent(path));
  };
  vm_info._disks_backing_chain.clear();
  while (xml.FindElem("disk")) {
    std::vector<D3ODivDisk> chain;
    D3ODivDisk disk;
    xml.IntoElem();
    if (!ReadChainFile(xml, disk)) {
      return false;
    }
    if (xml.FindElem("backing_store_name")) {
      disk._backing_store = xml.GetData();
    }
    disk._physical = physical(disk._path);
    chain.push_back(disk);
    while (vm_info._backup_type != Z3OVIR && xml.FindElem("backing_store")) {
      xml.IntoElem();
      if (!ReadChainFile(xml, disk)) {
        return false;
      }
      disk._physical = physical(disk._path);
      chain.push_back(disk);
      xml.OutOfElem();
    }
    vm_info._disks_backing_chain.push_back(chain);
    xml.OutOfElem();
  }
  // Refused before any road acts on it: two disks would be restored from one file.
  const std::string clash = D3ODivPointNameClash(vm_info._disks_backing_chain);
  if (!clash.empty()) {
    ZO_LOG(Error, "backup point refused: two files of its disks are both named %s",
           clash.c_str());
    return false;
  }
  return true;
}

void D3ODivAppendBackupPointPaths(BackupVmInfo& vm_info, const std::string& bkpoint_storage_path) {
  switch (vm_info._backup_mode) {
    case 3:
      if (vm_info._backup_flag == 2 || vm_info._backup_type == LIBVIRT) {
        vm_info._backup_chain.push_back(bl::BlDirectory::BlGetParentPath(bkpoint_storage_path) +
                                        "/" + vm_info._prev_timepoint);
      }
      vm_info._backup_chain.push_back(bkpoint_storage_path);
      break;
    case 2:
      break;
    default:
      vm_info._backup_chain.push_back(bkpoint_storage_path);
      break;
  }
}

