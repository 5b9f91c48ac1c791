// A block device restored in place (the VM's own partition or logical volume): written
// once and whole by its point's first stream or copy. The data lands as it comes; the
// runs the stream leaves out and the rest up to the device's end are written as zeros,
// so that what the point does not bring reads as zeros, as in a new volume. Every
// zeroing and every flush is a call on the storage of its own and bounded in size: a
// slow device that moves renews the request's deadline with each, and is never given
// up for its size. The descriptor stays the caller's.
#ifndef SRC_D3ODIV_AGENT_OP_DEVICE_FILL_H_
#define SRC_D3ODIV_AGENT_OP_DEVICE_FILL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What of the host uses the block device numbered rdev when a volume is written in
// place over it, in words; "" when nothing does. Told by the host's block devices, as
// for a LUN: a mount of it, a swap area on it, a holder of it (device mapper, md), a
// loop device over it or over a file on its file system, and the same of the disk it
// is a partition of or its partitions; the volumes beside it on what lies beneath are
// not its users.
std::string D3ODivDeviceUser(dev_t rdev);

// Opens the block device at path for writing, exclusively, and only when nothing of
// the host uses it (D3ODivDeviceUser: a loop device does not claim what it reads),
// closing on exec: the descriptor, or -1 with *why.
int D3ODivOpenDeviceAlone(const std::string& path, std::string* why);

// A device written in place that was refused before its first byte (a use came after
// the checks before): which device, and why.
struct D3ODivUnwritten {
  std::string device;
  std::string why;
};

class D3ODivDeviceFill {
 public:
  // Zeroed per call, and written per flush at most: what one step may take.
  static constexpr uint64_t kZeroStep = 8ull << 20;
  static constexpr uint64_t kFlushStep = 16ull << 20;

  // fd: the device, open for writing. False with *why when it is no block device or
  // its size is unknown. others: the request's other devices written in place, asked
  // too at Begin.
  bool Start(int fd, std::string* why, std::vector<std::string> others = {});
  // Right before the first byte is written (Wrote and Finish call it too): what of the
  // host uses the device, or one of the others, now. A use that came after the checks
  // before (a reader set up once the device was held: a loop device claims nothing)
  // refuses the write before its first byte: false, errno EBUSY, InUse() says what.
  // Asked until it passes once.
  bool Begin();
  // "it is in use: <what>" once Begin refused, else ""; the other device it is about
  // ("" the fill's own).
  const std::string& InUse() const { return _in_use; }
  const std::string& InUseDevice() const { return _in_use_device; }
  // [offset, offset + len) was written: what lies between the records written before
  // and offset is zeroed, and the data is on its way to the device. False when a step
  // failed (errno kept, ETIMEDOUT once the request's work was given up).
  bool Wrote(uint64_t offset, uint64_t len);
  // After the last record: zeros to the device's end, and everything on the device.
  bool Finish();

 private:
  // Zeros [from, to), in steps.
  bool _Zero(uint64_t from, uint64_t to);

  int _fd = -1;
  std::vector<std::string> _others;
  bool _begun = false;
  std::string _in_use;
  std::string _in_use_device;
  uint64_t _size = 0;
  uint64_t _align = 512;   // the device's logical block: what one zeroing call takes
  uint64_t _filled = 0;    // every byte below is written or zeroed
  uint64_t _unflushed = 0; // written since the last flush
};

#endif  // SRC_D3ODIV_AGENT_OP_DEVICE_FILL_H_
