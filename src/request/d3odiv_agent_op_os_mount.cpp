// OS-mount recovery: a new VM built from the host's first listed domain and a backup
// point's vm_build.xml, defined on the point's images moved into the mount root.
#include "d3odiv_agent_op_os_mount.h"

#include <cstdint>
#include <limits>

#include "bl_file.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_util.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_backup_point.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_restored_mark.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_filesys.h"
#include "zo_log.h"

namespace {

bool FindOrLog(bl::BlMarkup& xml, const char* tag) {
  if (xml.FindElem(tag)) return true;
  ZO_LOG(Error, "%s not found", tag);
  return false;
}

// The fixed CPU of clients above WIN10_X32, in place of any the template has: libvirt
// reads a single cpu element.
void SetFixedCpu(bl::BlMarkup& xml) {
  xml.ResetMainPos();
  while (xml.FindElem("cpu")) xml.RemoveElem();
  xml.ResetMainPos();
  if (!xml.FindElem("features")) {
    ZO_LOG(Error, "features not found");
    xml.ResetMainPos();
    xml.FindElem("os");
  }
  xml.AddElem("cpu");
  xml.SetAttrib("mode", "custom");
  xml.SetAttrib("match", "exact");
  xml.IntoElem();
  xml.AddElem("model", "core2duo");
  xml.SetAttrib("fallback", "allow");
  xml.AddElem("vendor", "Intel");
  xml.OutOfElem();
}

}  // namespace

size_t D3ODivIdeDiskCapacity(const std::string& machine) {
  auto starts = [&machine](const char* prefix) { return machine.rfind(prefix, 0) == 0; };
  // The i440FX family (the default "pc" and its versions, also the distribution's
  // "rhel" and "pc-i440fx-rhel" ones) has one IDE controller: two buses of two units.
  if (machine.empty() || machine == "pc" || starts("pc-i440fx-") || starts("pc-0.") ||
      starts("pc-1.") || starts("rhel")) {
    return 4;
  }
  // Other machine types (q35 among them) have no IDE controller of their own.
  return 0;
}

bool D3ODivReadVmBuildFile(const std::string& path, OSToD3UMountRcvInfo& info) {
  bl::BlMarkup xml;
  if (!D3ODivLoadDescription(xml, path)) {
    ZO_LOG(Error, "Load xml file failed, xml file: %s", path.c_str());
    return false;
  }
  xml.ResetPos();
  if (!FindOrLog(xml, "vm_info") || !xml.IntoElem()) return false;
  if (!FindOrLog(xml, "client_real_os_type")) return false;
  info._os_type = bl::BlUtil::BlStringToNum<int>(xml.GetData());
  if (!FindOrLog(xml, "memMB")) return false;
  const uint64_t mem_mb = bl::BlUtil::BlStringToNum<uint64_t>(xml.GetData());
  if (mem_mb > std::numeric_limits<uint64_t>::max() / 1024) {
    ZO_LOG(Error, "memMB out of range: %s", xml.GetData().c_str());
    return false;
  }
  info._mem = std::to_string(mem_mb * 1024);
  if (!FindOrLog(xml, "cpu_num")) return false;
  info._vcpu = xml.GetData();
  if (!FindOrLog(xml, "disk_info") || !xml.IntoElem()) return false;
  while (xml.FindElem("disk")) {
    xml.IntoElem();
    if (!FindOrLog(xml, "disk_file_name")) return false;
    const std::string name = xml.GetData();
    // The name is joined to two directories: it must stay one file name.
    if (!D3ODivIsSingleComponent(name)) {
      ZO_LOG(Error, "invalid disk_file_name: %s", name.c_str());
      return false;
    }
    info._disk_path.push_back(name);
    xml.OutOfElem();
  }
  // Each name is one image moved into one disk: never two disks from one file.
  const std::string twice = D3ODivRepeatedName(info._disk_path);
  if (!twice.empty()) {
    ZO_LOG(Error, "vm build file refused: two disks are both named %s", twice.c_str());
    return false;
  }
  return true;
}

std::string D3ODivBuildOsMountDomainXml(const std::string& template_xml,
                                        const OSToD3UMountRcvInfo& info,
                                        const D3ODivOsMountXmlArgs& args) {
  if (info._disk_path.size() > D3ODIV_OS_MOUNT_MAX_DISKS) {
    ZO_LOG(Error, "too many disks: %zu", info._disk_path.size());
    return "";
  }
  const int vcpus = bl::BlUtil::BlStringToNum<int>(info._vcpu);
  if (vcpus <= 0) {
    ZO_LOG(Error, "invalid cpu_num: %s", info._vcpu.c_str());
    return "";
  }
  bl::BlMarkup xml;
  if (template_xml.empty() || !xml.SetDoc(template_xml)) return "";
  xml.ResetPos();
  if (!FindOrLog(xml, "domain") || !xml.IntoElem()) return "";
  // The disks are IDE disks: a VM with more than its machine type holds never starts.
  std::string machine;
  if (xml.FindElem("os") && xml.IntoElem()) {
    if (xml.FindElem("type")) machine = xml.GetAttrib("machine");
    xml.OutOfElem();
  }
  if (info._disk_path.size() > D3ODivIdeDiskCapacity(machine)) {
    ZO_LOG(Error, "%zu ide disks: machine type [%s] holds %zu", info._disk_path.size(),
           machine.c_str(), D3ODivIdeDiskCapacity(machine));
    return "";
  }
  xml.ResetMainPos();
  if (!FindOrLog(xml, "name")) return "";
  xml.SetData(args.vm_name);
  if (!FindOrLog(xml, "uuid")) return "";
  xml.SetData(args.new_vm_uuid);
  if (xml.FindElem("title")) xml.RemoveElem();
  if (!FindOrLog(xml, "memory")) return "";
  xml.SetData(info._mem);
  if (!FindOrLog(xml, "currentMemory")) return "";
  xml.SetData(info._mem);
  if (!FindOrLog(xml, "vcpu")) return "";
  xml.SetAttrib("current", info._vcpu);
  // libvirt refuses more current CPUs than the maximum.
  if (bl::BlUtil::BlStringToNum<int>(xml.GetData()) < vcpus) xml.SetData(std::to_string(vcpus));

  // The template's variables belong to another guest: libvirt makes fresh ones. So do
  // its boot files, command line and device tree (an installer, another guest's
  // kernel): the new VM boots from its own images.
  xml.ResetMainPos();
  if (xml.FindElem("os") && xml.IntoElem()) {
    for (const char* tag : {"nvram", "kernel", "initrd", "cmdline", "dtb"}) {
      xml.ResetMainPos();
      while (xml.FindElem(tag)) xml.RemoveElem();
    }
    xml.OutOfElem();
  }
  const bool modern_client = info._os_type > D3ODIV_OS_TYPE_WIN10_X32;
  if (modern_client) SetFixedCpu(xml);

  xml.ResetMainPos();
  if (!FindOrLog(xml, "devices") || !xml.IntoElem()) return "";
  // The new disks take the place of the last template disk (the end of devices when
  // nothing stood before it).
  while (xml.FindElem("disk")) xml.RemoveElem();
  for (size_t i = 0; i < info._disk_path.size(); ++i) {
    xml.AddElem("disk");
    xml.SetAttrib("type", "file");
    xml.SetAttrib("device", "disk");
    xml.IntoElem();
    xml.AddElem("driver");
    xml.SetAttrib("name", "qemu");
    xml.SetAttrib("type", "qcow2");
    xml.SetAttrib("cache", "none");
    xml.AddElem("source");
    xml.SetAttrib("file", args.pool_path + "/" + args.vm_name + "_" + info._disk_path[i]);
    xml.AddElem("target");
    xml.SetAttrib("dev", std::string("hd") + static_cast<char>('a' + i));
    xml.SetAttrib("bus", "ide");
    xml.OutOfElem();
  }
  if (!D3ODivBridgeInterfaces(xml, args.vswitch)) return "";
  if (modern_client) {
    xml.ResetMainPos();
    while (xml.FindElem("interface")) {
      xml.IntoElem();
      if (xml.FindElem("model")) xml.SetAttrib("type", "e1000");
      xml.OutOfElem();
    }
  }
  return xml.GetDoc();
}

// ---------------------------------------------------------------------------
// The operation.

namespace {

// OS-mount recovery (code 9): the point's build description and the host's template.
class OsMountRoad : public R3IDizOreriOP::MountRoad {
 public:
  explicit OsMountRoad(R3IDizOreriOP& op)
      : MountRoad(ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED,
                  {"[task_id=%d]refused os mount recovery: root, uuid, timestamp or vm name "
                   "is not a plain path",
                   "[task_id=%d]start os mount recovery task and vm_name: %s ",
                   "[task_id=%d]end os mount recovery task and vm_name: %s,errorcode =%d "}),
        _op(op) {}

  bool Parse(ZAVIvidado& msg, D3ODivMountRequest& request) override {
    return msg.ParseOSMountRecoveryMsg(request.root, request.uuid, request.timestamp,
                                       request.name, request.vswitch);
  }
  bool ReadPoint(const D3ODivMountPoint& point) override {
    return _op.ReadOsMountPoint(point, _images, _info);
  }
  bool Recover(const D3ODivMountRequest& request, const D3ODivMountPoint& point,
               std::string& new_vm_uuid) override {
    return _op.OSMountRoveryVm(request, point, std::move(_images), _info, new_vm_uuid);
  }

 private:
  R3IDizOreriOP& _op;
  D3ODivFd _images;  // the point's mount_rcv directory
  OSToD3UMountRcvInfo _info;
};

}  // namespace

bool R3IDizOreriOP::DoOSMountRecoveryTask(ZAVIvidado* recv_msg) {
  return _RunMountRoad(recv_msg, std::make_shared<OsMountRoad>(*this));
}

bool R3IDizOreriOP::ReadOsMountPoint(const D3ODivMountPoint& point, D3ODivFd& images,
                                     OSToD3UMountRcvInfo& info) {
  images = point.tree.OpenDirIn(point.dir, point.rel, D3ODIV_OS_MOUNT_DIR);
  if (!images.ok()) return false;
  // Closed once read: a network file system would keep its name while it is open, and
  // the point's directory could not go.
  D3ODivFd build =
      point.tree.OpenFileIn(images, point.rel + "/" + D3ODIV_OS_MOUNT_DIR, D3ODIV_VM_BUILD_NAME);
  if (build.ok() && GetMountRecoveryVmInfo(bl::BlFile::BlFdPath(build.get()), info)) return true;
  images.Reset();
  return false;
}

bool R3IDizOreriOP::OSMountRoveryVm(const D3ODivMountRequest& request,
                                    const D3ODivMountPoint& point, D3ODivFd images,
                                    const OSToD3UMountRcvInfo& info, std::string& new_vm_uuid) {
  const std::string images_rel = point.rel + "/" + D3ODIV_OS_MOUNT_DIR;
  std::string vm_name = request.name;
  std::string vm_xml =
      BuildVmConfigForMountVm(request.root, info, vm_name, new_vm_uuid, request.vswitch);
  if (vm_xml.empty() || !_journal.Record(D3ODivRestoreJournal::kDomain, new_vm_uuid)) {
    return false;
  }
  // Each image is a whole qcow2 disk of its own: no backing file, no data file. All are
  // read by the agent before any is moved.
  std::vector<D3ODivFd> files;
  for (const std::string& file : info._disk_path) {
    files.push_back(point.tree.OpenFileIn(images, images_rel, file));
    D3ODivImageHeader header;
    const std::string why =
        files.back().ok() ? D3ODivRefuseExportImage(files.back().get(), "qcow2", true, &header)
                          : "not opened";
    if (!why.empty()) {
      ZO_LOG(Error, "image %s refused: %s", point.tree.PathOf(images_rel + "/" + file).c_str(),
             why.c_str());
      return false;
    }
  }
  D3ODivMountMoves moves(point.tree, &_journal);
  std::vector<D3ODivRestoredVolume> volumes;
  for (size_t i = 0; i < info._disk_path.size(); ++i) {
    const std::string& file = info._disk_path[i];
    if (!moves.Move(images, images_rel, file, vm_name + "_" + file, std::move(files[i]))) {
      _journal.Undo();  // while the moved files' descriptors are held
      return false;
    }
    volumes.push_back({point.tree.PathOf(vm_name + "_" + file), "qcow2", {}, true});
  }
  if (!D3ODivGiveMovedFilesToQemu(*zod_intf, vm_xml, moves)) {
    _journal.Undo();  // while the moved files' descriptors are held
    return false;
  }
  // The delete refuses a point directory that was swapped, that a link leads to, or that
  // holds a mount: the recovery then fails whole. So does a name of the definition that
  // no longer leads to its moved file, while the point is there to take the files back.
  // Nothing is defined for a request that answered already (its export hung).
  const bool defined =
      D3ODivWorkGoesOn() && point.StillInPlace() &&
      _DefineRestoredVm(vm_xml, {volumes, true, "", "", new_vm_uuid}, "",
                        D3ODivMarkOfMoves(request, moves, new_vm_uuid));
  // The build description goes last: a delete cut short leaves a point to restore again.
  if (!defined || !D3ODivDefinedOnMoves(*zod_intf, new_vm_uuid, moves) ||
      !D3ODivCommitStep([&] {
        return point.tree.DeleteDir(point.rel, point.dir.get(), {D3ODIV_OS_MOUNT_DIR});
      }, true)) {
    // A domain that cannot be undefined keeps its files where it names them.
    if (defined && !D3ODivDeleteNewVm(*zod_intf, new_vm_uuid)) return false;
    D3ODivForgetMadeVm(new_vm_uuid);
    _journal.Undo();  // while the moved files' descriptors are held
    return false;
  }
  // Given up once the point went: answered 0 already, the VM stays as answered.
  if (D3ODivWorkGoesOn() && !D3ODivDefinedOnMoves(*zod_intf, new_vm_uuid, moves)) {
    return D3ODivDropVmOfSwappedName(*zod_intf, _journal, new_vm_uuid, point.tree,
                                     vm_name + "_");
  }
  return true;
}

bool R3IDizOreriOP::GetMountRecoveryVmInfo(const std::string& vm_build_file,
                                           OSToD3UMountRcvInfo& os_mount_rcv_info) {
  return D3ODivReadVmBuildFile(vm_build_file, os_mount_rcv_info);
}

std::string R3IDizOreriOP::BuildVmConfigForMountVm(std::string pool_path,
                                                   OSToD3UMountRcvInfo os_mount_rcv_info,
                                                   std::string& vm_name,
                                                   std::string& new_vm_uuid,
                                                   std::string vswitch) {
  D3ODivOffStorage off;  // libvirt's time, not the export's
  std::string template_xml;
  if (!zod_intf->GetDefaultVmConfigXml(template_xml)) {
    ZO_LOG(Error, "GetDefaultVmConfigXml failed, xml file: %s", template_xml.c_str());
    return "";
  }
  // An empty text: the host has no domain at all.
  if (template_xml.empty()) {
    ZO_LOG(Error, "os mount recovery refused: no domain on this host to take a definition "
           "from, one must be defined first");
    return "";
  }
  vm_name = D3ODivMountFinalName(*zod_intf, vm_name);
  new_vm_uuid = bl::BlFunction::BlGenerateUUID();
  D3ODivOsMountXmlArgs args;
  args.pool_path = pool_path;
  args.vm_name = vm_name;
  args.new_vm_uuid = new_vm_uuid;
  args.vswitch = vswitch;
  return D3ODivBuildOsMountDomainXml(template_xml, os_mount_rcv_info, args);
}
