// R3IDizOreriInterface: a VM's disks and their backing chains, and the domain XML export
// restricted to selected disks. The chain walk reads image files and may run qemu-img:
// its helpers take libvirt_lock around their libvirt calls only (see the header), so a
// file that blocks holds no other request.
#include <fcntl.h>
#include <libvirt/libvirt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_common.h"
#include "d3odiv_common_qemu.h"
#include "d3odiv_image_header.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

bool HasDotDot(const std::string& path) {
  return path == ".." || path.compare(0, 3, "../") == 0 || path.find("/../") != std::string::npos ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

std::string RealDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return "";
  const std::string out = real;
  free(real);
  return out;
}

// The file qemu opens for a backing file name: a relative one is relative to the
// overlay's directory, and the kernel resolves "..": after a link, ".." climbs from
// where the link leads. The name as text stays where it means the same directory (the
// form libvirt lists pool volumes under); otherwise the directory is the resolved one.
std::string ResolveBackingPath(const std::string& image_path, const std::string& backing) {
  std::string joined = backing;
  const size_t slash = image_path.rfind('/');
  if (backing[0] != '/' && slash != std::string::npos) {
    joined = image_path.substr(0, slash + 1) + backing;
  }
  if (joined.empty() || joined[0] != '/') {
    return joined;  // the image path itself was relative: leave it to qemu-img
  }
  const std::string folded = D3ODivFoldPath(joined);
  if (!HasDotDot(joined)) return folded;
  const std::string physical_dir = RealDir(joined);
  if (physical_dir.empty() || RealDir(folded) == physical_dir) return folded;
  const std::string physical = (physical_dir == "/" ? "" : physical_dir) + "/" +
                               folded.substr(folded.rfind('/') + 1);
  ZO_LOG_AS("_GetDiskBackingStore", Info, "backing file %s of %s is %s (resolved through links)",
            backing.c_str(), image_path.c_str(), physical.c_str());
  return physical;
}

// A chain file opened for its header. The path is the VM's own (its definition, or the
// header of the file above), so a link such as an LVM volume path is followed. Opened
// without blocking, and anything but a regular file or a block device (a FIFO or a
// character device put in a disk's place) is refused before a byte is read, by the
// agent's reader and by qemu-img alike: a read of it could wait for ever.
class ChainFile {
 public:
  explicit ChainFile(const std::string& path)
      : _fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)),
        _open_errno(errno) {}
  ~ChainFile() {
    if (_fd >= 0) close(_fd);
  }
  ChainFile(const ChainFile&) = delete;
  ChainFile& operator=(const ChainFile&) = delete;
  int fd() const { return _fd; }
  // False with *why set when the file cannot be opened or is of another kind.
  bool Readable(std::string* why) const {
    struct stat st;
    if (_fd < 0) {
      *why = std::string("cannot open it: ") + strerror(_open_errno);
      return false;
    }
    if (fstat(_fd, &st) != 0) {
      *why = std::string("cannot stat it: ") + strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      *why = "it is neither a regular file nor a block device";
      return false;
    }
    return true;
  }

 private:
  const int _fd;
  const int _open_errno;
};

// The backing file name and format that the image at path (of `format`) records. Raw
// and qcow2 headers are read by the agent itself, so that no program starts per chain
// file. Other formats, and a qcow2 header the reader refuses (marked corrupt, an
// external data file, a field out of its bounds, or one caught mid-write by the running
// VM), are asked of qemu-img, which alone gave the chain before: the chain reported is
// the same either way. qemu-img's own exit status decides, and a failed query is never
// read as "no backing". With unread, no program opens the image: what the header reader
// cannot read fails with the reason in *unread, unlogged. *refused (when given) says why
// the header reader did not take the file ("" when it did).
bool ReadImageBacking(const std::string& path, const std::string& format, std::string* name,
                      std::string* backing_format, std::string* unread,
                      std::string* refused = nullptr) {
  if (refused != nullptr) refused->clear();
  const ChainFile file(path);
  std::string why;
  if (!file.Readable(&why)) {
    if (unread != nullptr) {
      *unread = why;
      return false;
    }
    ZO_LOG_AS("_GetDiskBackingStore", Error, "chain file %s refused: %s", path.c_str(),
              why.c_str());
    return false;
  }
  if (format == "raw" || format == "qcow2") {
    D3ODivImageHeader header;
    if (D3ODivInspectImage(file.fd(), format, &header, &why)) {
      *name = header.backing_file;
      *backing_format = header.backing_format;
      return true;
    }
    // A qcow2 the reader refuses (an external data file, a field it does not take) is
    // left to qemu-img as a qcow2 only where it carries the qcow2 magic.
    if (unread != nullptr && (format != "qcow2" || !D3ODivHasFormatMagic(file.fd(), format))) {
      *unread = why;
      return false;
    }
    if (refused != nullptr) *refused = why;
    ZO_LOG_AS("_GetDiskBackingStore", Info, "header of %s (%s) left to qemu-img: %s",
              path.c_str(), format.c_str(), why.c_str());
  } else if (refused != nullptr) {
    D3ODivInspectImage(file.fd(), format, nullptr, refused);  // says which formats it takes
  }
  if (format != "raw" && format != "qcow2" && unread != nullptr) {
    // Other formats are told by their magic alone: vdi and vpc images name no backing
    // file; qed and vmdk headers are left to qemu-img only once the magic shows the
    // declared format (so that nothing is read as a format it is not).
    if (!D3ODivHasFormatMagic(file.fd(), format)) {
      *unread = "it does not carry the " + format + " magic";
      return false;
    }
    if (format == "vdi" || format == "vpc") {
      name->clear();
      backing_format->clear();
      return true;
    }
    if (format != "qed" && format != "vmdk") {
      *unread = "the agent reads no " + format + " header";
      return false;
    }
  }
  QemuImageInfo info;
  std::string output;
  if (!QueryQemuImageInfo(path, format, &info, &output)) {
    ZO_LOG_AS("_GetDiskBackingStore", Error,
              "exec cmd [qemu-img info -U -f %s --output=json %s] failed.\n%s", format.c_str(),
              path.c_str(), output.c_str());
    return false;
  }
  *name = info.backing_name;
  *backing_format = info.backing_format;
  return true;
}

// Puts `xml` inside the <devices> element of a domain definition.
// `operation` names the calling operation in the log lines, `what` the definition: the
// text itself is never logged (it holds console passwords, and a line holding such a
// word is kept out of the log whole).
bool IntoDevices(const char* operation, bl::BlMarkup& xml, const std::string& what) {
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem()) {
    ZO_LOG_AS(operation, Error, "domain not found: %s", what.c_str());
    return false;
  }
  if (!xml.FindElem("devices") || !xml.IntoElem()) {
    ZO_LOG_AS(operation, Error, "device not found: %s", what.c_str());
    return false;
  }
  return true;
}

// Adds the file and format of every <backingStore> below the current element (a disk)
// to *declared: what libvirt runs the VM with (the running VM's definition names its
// whole chain so). The cursor is left inside the disk.
void AddDeclaredFormats(bl::BlMarkup& xml, D3ODivDeclaredFormats* declared) {
  xml.ResetMainPos();
  int depth = 0;
  while (xml.FindElem("backingStore") && xml.IntoElem()) {
    ++depth;
    std::string format;
    std::string file;
    if (xml.FindElem("format")) format = xml.GetAttrib("type");
    xml.ResetMainPos();
    if (xml.FindElem("source")) {
      file = xml.GetAttrib("file");
      if (file.empty()) file = xml.GetAttrib("dev");
    }
    if (!file.empty() && !format.empty()) declared->emplace(file, format);
    xml.ResetMainPos();
  }
  while (depth-- > 0) xml.OutOfElem();
}

enum class DiskStep { kInto, kDone, kMalformed };

// The target of the <disk> element the cursor stands on, "" without one.
std::string DiskTarget(bl::BlMarkup& xml) {
  std::string dev;
  if (!xml.IntoElem()) return dev;
  if (xml.FindElem("target")) dev = xml.GetAttrib("dev");
  xml.OutOfElem();
  return dev;
}

// Moves into the next <disk device='disk'> element under <devices> (cdroms and other
// devices are passed over) and gives its type attribute. With say_passed, a passed-over
// device='lun' disk (a guest-driven SCSI device, not backed up) gets a warning, since an
// operator would take it for a disk.
DiskStep IntoNextDisk(const char* operation, bl::BlMarkup& xml, const std::string& what,
                      std::string* disk_type, bool say_passed = false) {
  while (xml.FindElem("disk")) {
    *disk_type = xml.GetAttrib("type");
    const std::string device = xml.GetAttrib("device");
    if (device.empty()) {
      ZO_LOG_AS(operation, Error, "disk's attribute device is not found: %s", what.c_str());
      return DiskStep::kMalformed;
    }
    if (device != "disk") {
      if (say_passed && device == "lun") {
        ZO_LOG_AS(operation, Warn, "disk %s (device 'lun') is left out of the backup: only "
                  "device 'disk' disks are backed up", DiskTarget(xml).c_str());
      }
      continue;
    }
    if (!xml.IntoElem()) {
      ZO_LOG_AS(operation, Error, "IntoElem failed: %s", what.c_str());
      return DiskStep::kMalformed;
    }
    return DiskStep::kInto;
  }
  return DiskStep::kDone;
}

}  // namespace

// ---------------------------------------------------------------------------
// Disks of a VM.

bool R3IDizOreriInterface::_GetVmDisks(const std::string& vm_uuid,
                                       const std::unordered_set<std::string>& backupDisks,
                                       std::vector<D3ODivDisk>& disks,
                                       D3ODivDeclaredFormats& declared,
                                       std::string* definition) {
  if (vm_uuid.empty()) {
    ZO_LOG(Error, "vm_uuid is null");
    return false;
  }
  std::vector<D3ODivVolumeReference> references;
  const size_t first = disks.size();
  {
    LibvirtCalls guard;
    // The domain found before on this connection: libvirtd finds it by its UUID again
    // for its definition; when that fails (the domain gone), it is looked up anew.
    D3ODivVirDomain domain(_KnownDomain(vm_uuid));
    D3ODivVirText text(domain ? virDomainGetXMLDesc(domain.get(), VIR_DOMAIN_XML_SECURE)
                              : nullptr);
    if (!text) {
      if (domain) _KnowDomain(vm_uuid, nullptr);
      domain.reset(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
      if (!domain) {
        ZO_LOG(Error, "virDomainLookupByUUIDString return null");
        return false;
      }
      text.reset(virDomainGetXMLDesc(domain.get(), VIR_DOMAIN_XML_SECURE));
      if (!text) {
        ZO_LOG(Error, "virDomainGetXMLDesc return null");
        return false;
      }
      _KnowDomain(vm_uuid, domain.get());
    }
    const std::string xml_text = text.get();
    if (definition != nullptr) *definition = xml_text;
    if (!_ParseVmDisks(xml_text, backupDisks, disks, declared, &references)) return false;
  }
  // A disk that names a pool volume is that volume's file, asked of its pool without
  // libvirt_lock (see the header).
  for (size_t i = 0; i < references.size(); ++i) {
    const D3ODivVolumeReference& ref = references[i];
    if (ref.pool.empty() && ref.volume.empty()) continue;
    std::string why;
    if (!GetVolumeReferencePath(ref.pool, ref.volume, &disks[first + i]._path, &why)) {
      ZO_LOG(Error, "disk %s of vm %s names volume %s of pool %s, which is no VM disk here: %s",
             ref.target.c_str(), vm_uuid.c_str(), ref.volume.c_str(), ref.pool.c_str(),
             why.c_str());
      return false;
    }
  }
  return true;
}

bool R3IDizOreriInterface::_ParseVmDisks(const std::string& xml_text,
                                         const std::unordered_set<std::string>& backupDisks,
                                         std::vector<D3ODivDisk>& disks,
                                         D3ODivDeclaredFormats& declared,
                                         std::vector<D3ODivVolumeReference>* references) {
  bl::BlMarkup xml;
  const bool parsed = xml.SetDoc(xml_text);
  // The definition itself is never logged (see IntoDevices): a line names the disk, and
  // the VM by the name its definition holds now.
  std::string vm = "?";
  xml.ResetPos();
  if (parsed && xml.FindElem("domain") && xml.IntoElem() && xml.FindElem("name")) {
    vm = xml.GetData();
  }
  const std::string definition = "definition of vm " + vm;
  if (!parsed) {
    ZO_LOG(Error, "SetDoc failed: %s is not well-formed", definition.c_str());
    return false;
  }
  if (!IntoDevices(__FUNCTION__, xml, definition)) {
    return false;
  }
  std::string disk_type;
  DiskStep step;
  while ((step = IntoNextDisk(__FUNCTION__, xml, definition, &disk_type, true)) ==
         DiskStep::kInto) {
    D3ODivDisk disk;
    D3ODivVolumeReference ref;
    if (xml.FindElem("target")) ref.target = xml.GetAttrib("dev");
    xml.ResetMainPos();
    const std::string which = "disk " + ref.target + " (type '" + disk_type + "') of vm " + vm;
    if (!xml.FindElem("driver")) {
      ZO_LOG(Error, "driver not found: %s", which.c_str());
      return false;
    }
    disk._disk_type = xml.GetAttrib("type");
    if (disk._disk_type.empty()) {
      ZO_LOG(Error, "There are no type founded in the attribute of disk : %s", which.c_str());
      return false;
    }
    if (!xml.FindElem("source")) {
      ZO_LOG(Error, "source not found: %s", which.c_str());
      return false;
    }
    const bool volume = disk_type == "volume";
    if (disk_type == "block") {
      disk._path = xml.GetAttrib("dev");
    } else if (disk_type == "file") {
      disk._path = xml.GetAttrib("file");
    } else if (volume) {
      ref.pool = xml.GetAttrib("pool");
      ref.volume = xml.GetAttrib("volume");
    }
    if (disk._path.empty() && !(volume && !ref.pool.empty() && !ref.volume.empty())) {
      ZO_LOG(Error, "disk._path is null: %s names no %s", which.c_str(),
             volume ? "pool and volume" : "file or block device (no other type is backed up)");
      return false;
    }
    xml.SavePos("disk");
    AddDeclaredFormats(xml, &declared);
    xml.RestorePos("disk");
    if (backupDisks.empty()) {
      disks.push_back(disk);
      references->push_back(ref);
    } else {
      if (!xml.FindElem("target")) {
        ZO_LOG(Error, "target not found: %s", which.c_str());
        return false;
      }
      if (backupDisks.count(xml.GetAttrib("dev")) != 0) {
        disks.push_back(disk);
        references->push_back(ref);
      }
    }
    if (!xml.OutOfElem()) {
      ZO_LOG(Error, "OutOfElem failed: %s", which.c_str());
      return false;
    }
  }
  return step == DiskStep::kDone;
}

// ---------------------------------------------------------------------------
// One file's backing file and sizes.

int R3IDizOreriInterface::_GetDiskBackingStore(const std::string& disk_path,
                                               const std::string& format,
                                               const D3ODivDeclaredFormats& declared,
                                               D3ODivDisk& backing_store, std::string* unread,
                                               std::string* refused) {
  if (disk_path.empty()) {
    ZO_LOG(Error, "disk_path is null");
    return -1;
  }
  if (format.empty()) {
    ZO_LOG(Error, "no format known for %s, refused to probe it", disk_path.c_str());
    return -1;
  }
  std::string backing_name;
  std::string backing_format;
  if (!ReadImageBacking(disk_path, format, &backing_name, &backing_format, unread, refused)) {
    return unread != nullptr && !unread->empty() ? -2 : -1;
  }
  if (backing_name.empty()) {
    return 1;
  }
  backing_store._path = ResolveBackingPath(disk_path, backing_name);
  // The backing file is read next with the format recorded here. Without one (qemu-img
  // before 6.1 made such overlays), the format is taken as libvirt takes it to run the
  // VM: the one its definition declares for that file, else raw or a qcow2 that names no
  // further file, told from the file itself; anything else is refused.
  if (backing_format.empty()) {
    const auto declared_format = declared.find(backing_store._path);
    if (declared_format != declared.end()) {
      backing_format = declared_format->second;
      ZO_LOG(Info,
             "%s names backing file %s without its format: %s, as the VM's definition declares",
             disk_path.c_str(), backing_store._path.c_str(), backing_format.c_str());
    } else {
      std::string why;
      const ChainFile file(backing_store._path);
      if (!file.Readable(&why) || !D3ODivProbeUnnamedFormat(file.fd(), &backing_format, &why)) {
        ZO_LOG(Error, "%s names backing file %s without its format, and it is %s: refused",
               disk_path.c_str(), backing_store._path.c_str(), why.c_str());
        return -1;
      }
      ZO_LOG(Info, "%s names backing file %s without its format: taken as %s from its header",
             disk_path.c_str(), backing_store._path.c_str(), backing_format.c_str());
    }
  }
  backing_store._disk_type = backing_format;
  return 0;
}

bool R3IDizOreriInterface::_GetDiskSizeInfo(const std::string& disk_path, D3ODivDisk& disk) {
  if (disk_path.empty()) {
    ZO_LOG(Error, "disk_path is null");
    return false;
  }
  // Read with the look-up that found the volume, without libvirt_lock (see the header).
  std::string xml_text;
  D3ODivVirVolume volume(_FindVolume(disk_path, &xml_text));
  if (!volume) {
    ZO_LOG(Error, "disk %s is no volume of an active storage pool: define a storage pool "
           "that holds it (virStorageVolLookupByPath return null)", disk_path.c_str());
    return false;
  }
  bl::BlMarkup xml;
  if (!xml.SetDoc(xml_text)) {
    ZO_LOG(Error, "SetDoc failed: volume description of %s", disk_path.c_str());
    return false;
  }
  // Named by the path: the description holds the volume's <key>, and a line holding that
  // word is kept out of the log whole.
  xml.ResetPos();
  if (!xml.FindElem("volume") || !xml.IntoElem()) {
    ZO_LOG(Error, "volume not found : volume description of %s", disk_path.c_str());
    return false;
  }
  if (!xml.FindElem("capacity")) {
    ZO_LOG(Error, "capacity not found : volume description of %s", disk_path.c_str());
    return false;
  }
  // A raw file's capacity was read from the file by the walk (RawCapacity).
  if (disk._disk_type != "raw") disk._capacity = xml.GetData();
  if (!xml.FindElem("allocation")) {
    ZO_LOG(Error, "allocation not found : volume description of %s", disk_path.c_str());
    return false;
  }
  disk._allocation = xml.GetData();
  return true;
}

namespace {

// libvirt probes a volume's content for its sizes, and a raw disk holds what its guest
// wrote there, a qcow2 header included: a raw file is as large as the file or device is.
bool RawCapacity(const std::string& disk_path, D3ODivDisk& disk) {
  D3ODivImageHeader header;
  std::string why;
  const ChainFile file(disk_path);
  if (!file.Readable(&why) || !D3ODivInspectImage(file.fd(), "raw", &header, &why)) {
    ZO_LOG_AS("_GetDiskSizeInfo", Error, "cannot size raw disk %s: %s", disk_path.c_str(),
              why.c_str());
    return false;
  }
  disk._capacity = std::to_string(header.virtual_size);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Chains.

bool R3IDizOreriInterface::_WalkDiskChain(const D3ODivDisk& disk,
                                          const D3ODivDeclaredFormats& declared,
                                          const D3ODivMountTable& mounts,
                                          std::vector<D3ODivDisk>& disk_backing_chain,
                                          bool external_snapshot, bool is_fullBackup,
                                          std::vector<std::string>* storages) {
  D3ODivDisk node = disk;
  // One record for every step: a field that a query does not report keeps the value
  // the step before left in it (the format, notably).
  D3ODivDisk backing;
  std::unordered_set<std::string> visited;
  int r = 0;
  for (;;) {
    // Each file is read on the storage its name leads to, links followed: given up
    // there, that storage hangs, not the one the name starts on; one that hangs already
    // is not asked.
    std::string storage;
    if (mounts.Find(node._path, &storage) == D3ODivStorageFound::kHangs) {
      ZO_LOG(Error, "%s is on storage that still does not answer an earlier request",
             node._path.c_str());
      return false;
    }
    // What the header reader made of it is kept: the backup point's check (would every
    // restore road take it?) then reads no file again.
    r = _GetDiskBackingStore(node._path, node._disk_type, declared, backing, nullptr,
                             &node._header_refused);
    if (r == 0) {
      const size_t slash = backing._path.rfind('/');
      node._backing_store = slash == std::string::npos ? "/" + backing._path
                                                       : backing._path.substr(slash);
    }
    if (!(external_snapshot && node._path == disk._path)) {
      if (node._disk_type == "raw" && !RawCapacity(node._path, node)) {
        ZO_LOG(Error, "GetDiskSizeInfo failed");
        return false;
      }
      disk_backing_chain.push_back(node);
      if (storages != nullptr) storages->push_back(storage);
    }
    if (!is_fullBackup && disk_backing_chain.size() == 1) {
      break;
    }
    visited.insert(node._path);
    node = backing;
    if (r != 0) {
      break;
    }
    // An image whose chain leads back to itself would be walked forever.
    if (visited.count(node._path) != 0) {
      ZO_LOG(Error, "backing chain loops at %s", node._path.c_str());
      r = -1;
      break;
    }
  }
  if (r < 0) {
    ZO_LOG(Error, "GetDiskBackingStore failed");
    return false;
  }
  if (disk_backing_chain.empty()) {
    ZO_LOG(Error, "Disk backing chain empty");
    return false;
  }
  return true;
}

bool R3IDizOreriInterface::_GetDiskBackingChains(
    const std::vector<D3ODivDisk>& disks, const D3ODivDeclaredFormats& declared,
    const D3ODivMountTable& mounts, std::vector<std::vector<D3ODivDisk>>& chains,
    bool external_snapshot, bool is_fullBackup) {
  // For each disk in turn, its storage is found, its files read and libvirt's sizes of
  // each volume asked (libvirtd reads them from the file, and waits there as long as its
  // storage hangs), all in one piece of bounded work on a reference of this request's
  // connection: a chain on storage that hangs costs its deadline and one waiting thread,
  // counted, and a further request on that storage fails at once.
  const int seconds = D3ODivReplayTimeout();
  // The storage as the paths are written: the work starts there and moves on to where
  // each path leads.
  const std::string written = mounts.KeyOf(disks.front()._path);
  if (D3ODivStorageHangs(written)) {
    ZO_LOG(Error, "disk %s: its storage still does not answer an earlier request",
           disks.front()._path.c_str());
    return false;
  }
  // How far the work came, and on which disk: the line of a deadline names what did not
  // answer.
  enum Reached { kStorage, kFiles, kSizes };
  struct Walk {
    std::vector<std::vector<D3ODivDisk>> chains;
    std::atomic<size_t> disk{0};
    std::atomic<int> reached{kStorage};
    bool hangs = false;  // the disk's storage still hangs from earlier work
    bool ok = false;
  };
  auto walk = std::make_shared<Walk>();
  const std::shared_ptr<virConnect> shared = _SharedConnection();
  D3ODivOffStorage off;  // bounded on its own
  const D3ODivWorkEnd end = D3ODivRunBounded(
          written, disks.front()._path, seconds, walk,
          [walk, mounts, shared, disks, declared, external_snapshot, is_fullBackup] {
            R3IDizOreriInterface own;
            bool joined = false;
            for (size_t i = 0; i < disks.size(); ++i) {
              walk->disk = i;
              walk->reached = kStorage;
              std::string storage;
              if (mounts.Find(disks[i]._path, &storage) == D3ODivStorageFound::kHangs) {
                walk->hangs = true;
                return;
              }
              walk->reached = kFiles;
              walk->chains.emplace_back();
              std::vector<D3ODivDisk>& chain = walk->chains.back();
              std::vector<std::string> storages;  // each file's
              if (!_WalkDiskChain(disks[i], declared, mounts, chain, external_snapshot,
                                  is_fullBackup, &storages)) {
                return;
              }
              walk->reached = kSizes;
              if (!joined && !(joined = own._Join(shared.get()))) return;
              for (size_t j = 0; j < chain.size(); ++j) {
                D3ODivDisk& node = chain[j];
                // libvirtd waits on the storage the file is on, which the walk found.
                D3ODivWorkNowOn(storages[j]);
                if (!own._GetDiskSizeInfo(node._path, node)) {
                  ZO_LOG(Error, "GetDiskSizeInfo failed");
                  return;
                }
              }
            }
            walk->ok = true;
          });
  // An exception the walk let out is logged by its thread.
  if (end == D3ODivWorkEnd::kThrew) return false;
  if (end != D3ODivWorkEnd::kEnded) {
    const std::string& path = disks[walk->disk.load()]._path;
    switch (walk->reached.load()) {
      case kStorage:
        ZO_LOG(Error, "disk %s: its storage did not answer within %d s", path.c_str(), seconds);
        break;
      case kFiles:
        ZO_LOG(Error, "the chain of disk %s did not answer within %d s (its storage hangs)",
               path.c_str(), seconds);
        break;
      default:
        ZO_LOG(Error, "the sizes of disk %s did not answer within %d s (its storage hangs)",
               path.c_str(), seconds);
        break;
    }
    return false;
  }
  if (walk->hangs) {
    ZO_LOG(Error, "disk %s: its storage still does not answer an earlier request",
           disks[walk->disk.load()]._path.c_str());
    return false;
  }
  if (!walk->ok) return false;
  chains = std::move(walk->chains);
  return true;
}

bool R3IDizOreriInterface::_GetDisksAndBackingChain(
    const std::string& vm_uuid, const std::unordered_set<std::string>& backupDisks,
    D3ODivDiskChainList& disks_backing_chain, bool external_snapshot, bool is_fullBackup,
    std::string* definition) {
  std::vector<D3ODivDisk> disks;
  D3ODivDeclaredFormats declared;
  if (!_GetVmDisks(vm_uuid, backupDisks, disks, declared, definition)) {
    ZO_LOG(Error, "GetVmDisks failed");
    return false;
  }
  // The disks whose paths are written on one storage are read by one piece of work, in
  // the order of the definition.
  const D3ODivMountTable mounts;
  std::vector<std::string> storages;
  std::map<std::string, std::vector<size_t>> on_storage;
  for (size_t i = 0; i < disks.size(); ++i) {
    const std::string key = mounts.KeyOf(disks[i]._path);
    if (on_storage.count(key) == 0) storages.push_back(key);
    on_storage[key].push_back(i);
  }
  std::vector<std::vector<D3ODivDisk>> chains(disks.size());
  for (const std::string& storage : storages) {
    std::vector<D3ODivDisk> group;
    for (const size_t i : on_storage[storage]) group.push_back(disks[i]);
    std::vector<std::vector<D3ODivDisk>> read;
    if (!_GetDiskBackingChains(group, declared, mounts, read, external_snapshot,
                               is_fullBackup)) {
      ZO_LOG(Error, "GetDiskBackingChain failed");
      return false;
    }
    for (size_t j = 0; j < read.size(); ++j) chains[on_storage[storage][j]] = std::move(read[j]);
  }
  disks_backing_chain.insert(disks_backing_chain.end(), chains.begin(), chains.end());
  return true;
}

bool R3IDizOreriInterface::GetDisksAndBackingChain(
    const std::string& vm_uuid, const std::unordered_set<std::string>& backupDisks,
    D3ODivDiskChainList& disks_backing_chain, bool external_snapshot, bool is_fullBackup,
    std::string* definition) {
  return _GetDisksAndBackingChain(vm_uuid, backupDisks, disks_backing_chain, external_snapshot,
                                  is_fullBackup, definition);
}

// ---------------------------------------------------------------------------
// Volume references named as files.

bool R3IDizOreriInterface::NameVolumeDisksAsFiles(std::string& xml_text,
                                                  std::vector<std::string>* unresolved) {
  bl::BlMarkup xml;
  if (!xml.SetDoc(xml_text)) return false;
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem()) return false;
  if (!xml.FindElem("devices") || !xml.IntoElem()) return true;
  bool changed = false;
  while (xml.FindElem("disk")) {
    if (xml.GetAttrib("type") != "volume" || !xml.IntoElem()) continue;
    const std::string target = xml.FindElem("target") ? xml.GetAttrib("dev") : "";
    xml.ResetMainPos();
    if (!xml.FindElem("source")) {
      xml.OutOfElem();
      continue;
    }
    const std::string pool = xml.GetAttrib("pool");
    const std::string volume = xml.GetAttrib("volume");
    std::string path, why;
    bool is_block = false;
    if (!GetVolumeReferencePath(pool, volume, &path, &why, &is_block)) {
      ZO_LOG(Warn, "disk %s names volume %s of pool %s, which is no VM disk here: %s",
             target.c_str(), volume.c_str(), pool.c_str(), why.c_str());
      xml.OutOfElem();
      const std::string device = xml.GetAttrib("device");
      if (unresolved != nullptr && (device.empty() || device == "disk")) {
        unresolved->push_back(target);
      }
      continue;
    }
    // A new source naming the file, with the old one's other attributes and children
    // (its encryption, labels); the volume's pool and mode go.
    std::vector<std::pair<std::string, std::string>> attribs;
    xml.GetAttribs(attribs);
    attribs.erase(std::remove_if(attribs.begin(), attribs.end(),
                                 [](const std::pair<std::string, std::string>& a) {
                                   return a.first == "pool" || a.first == "volume" ||
                                          a.first == "mode";
                                 }),
                  attribs.end());
    std::vector<std::string> children;
    if (xml.IntoElem()) {
      while (xml.FindElem()) children.push_back(xml.GetSubDoc());
      xml.OutOfElem();
    }
    xml.RemoveElem();
    bool set = xml.AddElem("source") && xml.SetAttrib(is_block ? "dev" : "file", path);
    for (const auto& a : attribs) set = set && xml.SetAttrib(a.first, a.second);
    if (set && !children.empty() && xml.IntoElem()) {
      for (const std::string& child : children) set = set && xml.AddSubDoc(child);
      xml.OutOfElem();
    }
    xml.OutOfElem();
    if (!set || !xml.SetAttrib("type", is_block ? "block" : "file")) return false;
    changed = true;
  }
  if (changed) xml_text = xml.GetDoc();
  return true;
}

// ---------------------------------------------------------------------------
// Domain XML export.

bool R3IDizOreriInterface::SaveVmXML(const std::string& vm_uuid,
                                     const std::unordered_set<std::string>& backup_disks,
                                     const std::string& save_path) {
  if (save_path.empty()) {
    ZO_LOG(Error, "Get null pointer");
    return false;
  }
  std::string definition;
  return BackupVmXML(vm_uuid, backup_disks, &definition) &&
         D3ODivWriteVmXML(definition, save_path);
}

bool D3ODivWriteVmXML(const std::string& definition, const std::string& save_path) {
  bl::BlMarkup xml;
  return xml.SetDoc(definition) && xml.Save(save_path);
}

bool R3IDizOreriInterface::BackupVmXML(const std::string& vm_uuid,
                                       const std::unordered_set<std::string>& backup_disks,
                                       std::string* definition_out,
                                       const std::string* definition_read) {
  if (vm_uuid.empty()) {
    ZO_LOG(Error, "Get null pointer");
    return false;
  }
  std::string xml_text;
  if (definition_read != nullptr) {
    xml_text = *definition_read;
  } else {
    LibvirtCalls guard;
    D3ODivVirDomain domain(virDomainLookupByUUIDString(_Conn(), vm_uuid.c_str()));
    if (!domain) {
      ZO_LOG(Error, "Get null pointer");
      return false;
    }
    D3ODivVirText text(virDomainGetXMLDesc(domain.get(), VIR_DOMAIN_XML_SECURE));
    if (!text) {
      ZO_LOG(Error, "Get null pointer");
      return false;
    }
    xml_text = text.get();
  }
  // A disk that names a pool volume is saved as that volume's file: the point then
  // restores on every road as the same disk named as a file does.
  std::vector<std::string> unresolved;
  if (!NameVolumeDisksAsFiles(xml_text, &unresolved)) {
    ZO_LOG(Error, "definition of vm %s is no domain definition", vm_uuid.c_str());
    return false;
  }
  for (const std::string& target : unresolved) {
    if (backup_disks.empty() || backup_disks.count(target) != 0) {
      ZO_LOG(Error, "definition of vm %s not saved: its disk %s names a volume that is no VM "
             "disk here", vm_uuid.c_str(), target.c_str());
      return false;
    }
  }
  const std::string definition = "definition of vm " + vm_uuid;
  bl::BlMarkup xml;
  if (!xml.SetDoc(xml_text)) {
    ZO_LOG(Error, "SetDoc failed: %s is not well-formed", definition.c_str());
    return false;
  }
  // A larger one could not be defined again once a restore's filter added to it, so it
  // is not backed up either.
  if (xml_text.size() > D3ODIV_BACKUP_DEFINITION_MAX_BYTES) {
    ZO_LOG(Error, "domain definition of vm %s holds %zu bytes: %s, not backed up", vm_uuid.c_str(),
           xml_text.size(), D3ODivDefinitionOverBound(D3ODIV_BACKUP_DEFINITION_MAX_BYTES).c_str());
    return false;
  }
  if (backup_disks.empty()) {
    *definition_out = xml.GetDoc();
    return true;
  }
  if (!IntoDevices(__FUNCTION__, xml, definition)) {
    return false;
  }
  std::string disk_type;
  DiskStep step;
  while ((step = IntoNextDisk(__FUNCTION__, xml, definition, &disk_type)) == DiskStep::kInto) {
    if (!xml.FindElem("target")) {
      ZO_LOG(Error, "target not found: a disk of the %s", definition.c_str());
      return false;
    }
    const std::string target = xml.GetAttrib("dev");
    if (!xml.OutOfElem()) {
      ZO_LOG(Error, "OutOfElem failed: disk %s of the %s", target.c_str(), definition.c_str());
      return false;
    }
    if (backup_disks.count(target) == 0 && !xml.RemoveElem()) {
      ZO_LOG(Error, "remove element failed: disk %s of the %s\n", target.c_str(),
             definition.c_str());
      return false;
    }
  }
  if (step != DiskStep::kDone) {
    return false;
  }
  *definition_out = xml.GetDoc();
  return true;
}
