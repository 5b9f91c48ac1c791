// Host facts of bl::BlSysInfo: processor counters and load, memory, disk totals,
// network throughput, uname facts, host name, root device and program name.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bl_disk.h"
#include "bl_function.h"
#include "bl_sysinfo.h"

namespace bl {

namespace {

// Reads until end of file instead of asking for a size, which suits /proc files, whose reported
// size is 0. A file that cannot be opened gives an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number after the first word of the first line that holds `key` (and not
// `unless`, when given), in KiB, as bytes; 0 when there is none.
uint64_t MemInfoBytes(const std::string& text, const char* key, const char* unless) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(key) == std::string::npos) continue;
    // The key is searched as a substring, so "Cached" would also match a "SwapCached" line; unless
    // filters that one out.
    if (unless != nullptr && line.find(unless) != std::string::npos) continue;
    unsigned long long kib = 0;
    // %*s skips the label and is not counted in the result, so 1 means the number was read.
    // "Buffers: 2048 kB" gives 2048 * 1024 = 2097152.
    if (std::sscanf(line.c_str(), "%*s%llu", &kib) != 1) return 0;
    return static_cast<uint64_t>(kib) * 1024;
  }
  return 0;
}

std::string ShellOutput(const std::string& cmd) {
  // A named local lives until the function returns, so it spans the ExeSystem call below.
  BlFunction::CommandTimeLimit quick(BlFunction::kQueryCommandLimitSec);
  std::string out;
  BlFunction::ExeSystem(cmd, &out);
  return out;
}

}  // namespace

void BlSysInfo::_ParseCpuLine(const std::string& line, CpuInfo* cpu_stat) {
  char label[32];
  std::memset(label, 0, sizeof(label));
  uint64_t* fields[] = {&cpu_stat->user,  &cpu_stat->nice,    &cpu_stat->system,
                        &cpu_stat->idle,  &cpu_stat->iowait,  &cpu_stat->irq,
                        &cpu_stat->softirq, &cpu_stat->steal, &cpu_stat->guest,
                        &cpu_stat->guest_nice};
  uint64_t values[10];
  // The width 31 leaves room for the NUL in label. n counts the label too, so n - 1 counters were
  // read, and values beyond them are uninitialized.
  int n = std::sscanf(line.c_str(),
                      "%31s %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                      " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
                      label, &values[0], &values[1], &values[2], &values[3], &values[4],
                      &values[5], &values[6], &values[7], &values[8], &values[9]);
  if (n < 1) return;
  // The label is appended, so a CpuInfo used for a second reading would hold it twice; GetCpuRate
  // takes a fresh one for each reading.
  cpu_stat->name += label;
  // For "cpu 10 20" n is 3, and the loop sets user and nice alone.
  for (int i = 0; i + 1 < n; ++i) *fields[i] = values[i];
}

bool BlSysInfo::GetCpuStat(CpuInfo* cpu_stat) {
  FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return false;
  char line[256];
  // The first line carries the sums over the processors. When it cannot be read, *cpu_stat stays
  // as it was and the result is still true.
  if (std::fgets(line, sizeof(line), f) != nullptr) _ParseCpuLine(line, cpu_stat);
  std::fclose(f);
  return true;
}

int BlSysInfo::_CpuRate(const CpuInfo& first, const CpuInfo& second) {
  auto total = [](const CpuInfo& c) {
    // A 32-bit sum, wrapping, as the load has always been computed.
    return static_cast<uint32_t>(c.user + c.nice + c.system + c.idle + c.iowait + c.irq +
                                 c.softirq + c.steal + c.guest + c.guest_nice);
  };
  // Subtracting in 32 bits gives the right distance across a wrap: from 4294967290 to 10 is 16.
  const uint64_t delta = static_cast<uint32_t>(total(second) - total(first));
  // Two equal totals would otherwise lead to a division by zero below.
  if (delta == 0) return 0;
  // Just idle is taken off, so iowait counts as busy. With delta 400 and 300 idle ticks, busy is
  // 100 and the rate 25.
  const uint64_t busy = delta - (second.idle - first.idle);
  return static_cast<int>(busy * 100 / delta);
}

int BlSysInfo::GetCpuRate() {
  CpuInfo first{};
  if (!GetCpuStat(&first)) return -1;
  // Blocks the caller for the one second that separates the two snapshots.
  sleep(1);
  CpuInfo second{};
  if (!GetCpuStat(&second)) return -1;
  return _CpuRate(first, second);
}

int BlSysInfo::GetCpuNumber() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

uint64_t BlSysInfo::_NetworkSpeed(const std::vector<NicInfo>& first,
                                  const std::vector<NicInfo>& second) {
  uint64_t moved = 0;
  // Entries are paired by position, not by name, so both scans have to list the interfaces in the
  // same order. Entries beyond the shorter list are ignored.
  for (size_t i = 0; i < first.size() && i < second.size(); ++i) {
    moved += (second[i].recv_size + second[i].trans_size) -
             (first[i].recv_size + first[i].trans_size);
  }
  return moved;
}

uint64_t BlSysInfo::GetNetworkSpeed() {
  std::vector<NicInfo> first;
  BlNic::GetNicInfo(&first);
  sleep(1);
  std::vector<NicInfo> second;
  BlNic::GetNicInfo(&second);
  return _NetworkSpeed(first, second);
}

void BlSysInfo::_ParseMemInfo(const std::string& meminfo_text, uint64_t* mem_total,
                              uint64_t* mem_free) {
  *mem_total = MemInfoBytes(meminfo_text, "MemTotal", nullptr);
  *mem_free = MemInfoBytes(meminfo_text, "MemFree", nullptr);
  const uint64_t buffers = MemInfoBytes(meminfo_text, "Buffers", nullptr);
  const uint64_t cached = MemInfoBytes(meminfo_text, "Cached", "SwapCached");
  *mem_free += buffers + cached;
}

// An unreadable /proc/meminfo arrives as empty text, which yields 0 for both values.
bool BlSysInfo::GetMemInfo(uint64_t* mem_total, uint64_t* mem_free) {
  _ParseMemInfo(ReadWholeFile("/proc/meminfo"), mem_total, mem_free);
  return true;
}

bool BlSysInfo::GetStorageInfo(uint64_t* total_size, uint64_t* free_size) {
  std::vector<DiskInfo> disks;
  BlDisk::GetAllDisksInfo(&disks);
  *total_size = 0;
  *free_size = 0;
  // Both totals were reset above, so an empty list reports 0 and not the caller's old values.
  for (const DiskInfo& disk : disks) {
    *total_size += disk.total_size;
    *free_size += disk.free_size;
  }
  return true;
}

void BlSysInfo::_VersionFromOsRelease(const std::string& os_release_text, std::string* version) {
  static const std::string kPrefix = "VERSION=\"";
  std::istringstream lines(os_release_text);
  std::string line;
  while (std::getline(lines, line)) {
    // The quote is part of the prefix, so VERSION_ID lines and unquoted values do not match.
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    // The prefix holds a quote, so rfind succeeds. If that opening quote is the last one, the rest
    // of the line is taken; otherwise the text between the quotes, as 7 (Core) from VERSION="7
    // (Core)".
    size_t last_quote = line.rfind('"');
    *version = last_quote + 1 == kPrefix.size()
                   ? line.substr(kPrefix.size())
                   : line.substr(kPrefix.size(), last_quote - kPrefix.size());
  }
}

// sysname and version are also inputs: a sysname that is already filled is kept, and version falls
// back to uname -v when it is still empty after os-release. The backticks strip the newline of
// uname and echo -n adds none.
bool BlSysInfo::GetSysInfo(std::string* machine, std::string* processor, std::string* sysname,
                           std::string* release, std::string* version) {
  std::ifstream os_release("/etc/os-release");
  if (os_release) {
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(os_release)), std::istreambuf_iterator<char>());
    _VersionFromOsRelease(text, version);
  }
  *machine = ShellOutput("echo -n `uname -m`");
  *processor = ShellOutput("echo -n `uname -p`");
  if (sysname->empty()) *sysname = ShellOutput("echo -n `uname -o`");
  *release = ShellOutput("echo -n `uname -r`");
  if (version->empty()) *version = ShellOutput("echo -n `uname -v`");
  return true;
}

std::string BlSysInfo::GetSystemName() {
  char name[1024];
  std::memset(name, 0, sizeof(name));
  // gethostname may leave a cut name unterminated; the zeroed last byte, which it is not given,
  // ends the string.
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

std::string BlSysInfo::GetSystemVolume() {
  return BlDisk::_RootVolumeFromLister(ShellOutput("/usr/bin/bl_lsblk -JOb"));
}

std::string BlSysInfo::GetProgramDataDir() { return "/etc/opt/"; }

std::string BlSysInfo::GetProgramName() {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
  char target[256];
  std::memset(target, 0, sizeof(target));
  // A result of 256 means the target was cut: it is longer than 255 characters.
  ssize_t n = readlink(link, target, sizeof(target));
  // readlink writes no NUL. With at most 255 bytes stored, the zeroed remainder of target
  // terminates the path for strrchr.
  if (n < 0 || n > 255) {
    std::puts("Current System Not Surport Proc.");
    return "";
  }
  // "/opt/app/server" gives "server"; a target without a slash is used whole.
  const char* slash = std::strrchr(target, '/');
  std::string name = slash != nullptr ? slash + 1 : target;
  if (name.empty()) {
    std::puts("Get task fail.");
    return "";
  }
  return name;
}

bool BlSysInfo::SetRandSytemName() { return false; }
bool BlSysInfo::SetRandSystemNamByReg() { return false; }
bool BlSysInfo::RebootComputer() { return false; }

}  // namespace bl
