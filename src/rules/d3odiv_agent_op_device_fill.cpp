// A block device written in place whole, once, in steps (see the header).
#include "d3odiv_agent_op_device_fill.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "block_use.h"
#include "d3odiv_common.h"

namespace {

bool WriteZeros(int fd, uint64_t from, uint64_t to) {
  static const char kZeros[4096] = {};
  while (from < to) {
    const uint64_t n = std::min<uint64_t>(to - from, sizeof(kZeros));
    if (!D3ODivWriteAt(fd, kZeros, from, n)) return false;
    from += n;
  }
  return true;
}

// Zeros [from, to): the whole logical blocks by the device itself (written by the
// kernel where it cannot zero on its own), a part of one through the page cache.
bool ZeroRun(int fd, uint64_t from, uint64_t to, uint64_t align) {
  const uint64_t first = std::min(to, (from + align - 1) / align * align);
  const uint64_t last = std::max(first, to / align * align);
  uint64_t range[2] = {first, last - first};
  return WriteZeros(fd, from, first) && (range[1] == 0 || ioctl(fd, BLKZEROOUT, range) == 0) &&
         WriteZeros(fd, last, to);
}

}  // namespace

int D3ODivOpenDeviceAlone(const std::string& path, std::string* why) {
  const int fd = open(path.c_str(), O_RDWR | O_EXCL | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open it alone: ") + strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    *why = "it is no block device";
    close(fd);
    return -1;
  }
  // Asked while the device is held exclusively: no mount, holder or swap area comes
  // meanwhile.
  const std::string user = D3ODivDeviceUser(st.st_rdev);
  if (!user.empty()) {
    *why = "it is in use: " + user;
    close(fd);
    return -1;
  }
  return fd;
}

std::string D3ODivDeviceUser(dev_t rdev) {
  // The host's block devices alone: whether another domain names the volume is asked
  // of the request's inventory of domains before.
  return BlockUse({}).UserOf(rdev, 0, BlockUse::kOwnExtents);
}

bool D3ODivDeviceFill::Begin() {
  if (_begun) return true;
  struct stat st;
  if (fstat(_fd, &st) != 0) return false;
  std::string user = D3ODivDeviceUser(st.st_rdev);
  for (size_t i = 0; user.empty() && i < _others.size(); ++i) {
    struct stat other;
    if (stat(_others[i].c_str(), &other) == 0 && S_ISBLK(other.st_mode) &&
        other.st_rdev != st.st_rdev) {
      user = D3ODivDeviceUser(other.st_rdev);
      if (!user.empty()) _in_use_device = _others[i];
    }
  }
  if (!user.empty()) {
    _in_use = "it is in use: " + user;
    errno = EBUSY;
    return false;
  }
  _begun = true;
  return true;
}

bool D3ODivDeviceFill::Start(int fd, std::string* why, std::vector<std::string> others) {
  _others = std::move(others);
  struct stat st;
  int logical = 0;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    *why = "it is no block device";
    return false;
  }
  if (ioctl(fd, BLKGETSIZE64, &_size) != 0 || ioctl(fd, BLKSSZGET, &logical) != 0 ||
      logical < 512 || (logical & (logical - 1)) != 0) {
    *why = std::string("its size is unknown: ") + strerror(errno);
    return false;
  }
  _fd = fd;
  _align = static_cast<uint64_t>(logical);
  return true;
}

bool D3ODivDeviceFill::_Zero(uint64_t from, uint64_t to) {
  to = std::min(to, _size);
  while (from < to) {
    const uint64_t end = std::min(to, (from / kZeroStep + 1) * kZeroStep);
    if (!D3ODivStorageCall([&] { return ZeroRun(_fd, from, end, _align); })) return false;
    from = end;
  }
  return true;
}

bool D3ODivDeviceFill::Wrote(uint64_t offset, uint64_t len) {
  if (!Begin()) return false;
  // Records come in order: what lies before one and after the last is a zero run the
  // stream left out. One out of order lands on what was written or zeroed already.
  if (offset > _filled && !_Zero(_filled, offset)) return false;
  _filled = std::max(_filled, std::min(_size, offset + len));
  // The page cache would otherwise hold what the host's limits allow, for one flush at
  // the end as long as the device takes to write it: each record goes out now, and a
  // step's worth is waited for.
  if (!D3ODivStorageCall([&] {
        return sync_file_range(_fd, static_cast<off_t>(offset), static_cast<off_t>(len),
                               SYNC_FILE_RANGE_WRITE) == 0;
      })) {
    return false;
  }
  _unflushed += len;
  if (_unflushed < kFlushStep) return true;
  _unflushed = 0;
  return D3ODivStorageCall([&] {
    return sync_file_range(_fd, 0, 0,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) == 0;
  });
}

bool D3ODivDeviceFill::Finish() {
  return Begin() && _Zero(_filled, _size) && D3ODivStorageCall([&] { return fdatasync(_fd) == 0; });
}
