// bl::BlSysInfo: static queries about the host and the running program. Keeps
// no state; every call gathers its facts afresh.
#ifndef LIBBASIC_BL_SYSINFO_H_
#define LIBBASIC_BL_SYSINFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bl_nic.h"

// One snapshot of the processor counters of the first line of /proc/stat, in ticks.
struct CpuInfo {
  std::string name;
  uint64_t user;
  uint64_t nice;
  uint64_t system;
  uint64_t idle;
  uint64_t iowait;
  uint64_t irq;
  uint64_t softirq;
  uint64_t steal;
  uint64_t guest;
  uint64_t guest_nice;
};

namespace bl {

class BlSysInfo {
 public:
  // The host's type code (bl::ZoOsType); LINUX_GENERIC when no specific code
  // applies, -1 when no version text could be obtained.
  static int GetOsType();
  // The specific type code, 0 when none applies, -1 as above. Reports each command
  // it runs on standard output.
  static int GetLinuxOsType();
  // Release name ("Ubuntu", "Red Hat", "CentOS", "Kylin"; left alone when none) and
  // the numbers of every dotted word of in_os_info, appended in order.
  static void GetOsVerion(std::string in_os_info, std::string& out_release_version,
                          std::vector<int>& out_version_list);
  static int GetSpecificVersionRedHat(std::vector<int> out_version_list, int version_bit);
  static int GetSpecificVersionCentOS(std::vector<int> out_version_list, int version_bit);
  static int GetSpecificVersionUbuntu(std::vector<int> out_version_list, int version_bit);
  static int GetSpecificVersionKylin(std::vector<int> out_version_list, int version_bit);

  // False when /proc/stat cannot be opened.
  static bool GetCpuStat(CpuInfo* cpu_stat);
  // Busy share of the processors over one second, percent; -1 when unreadable.
  static int GetCpuRate();
  static int GetCpuNumber();
  // Bytes moved by the physical interfaces within one second.
  static uint64_t GetNetworkSpeed();
  // Bytes; buffers and page cache count as free.
  static bool GetMemInfo(uint64_t* mem_total, uint64_t* mem_free);
  // Sums over all disks of the disk scan.
  static bool GetStorageInfo(uint64_t* total_size, uint64_t* free_size);
  static bool GetSysInfo(std::string* machine, std::string* processor, std::string* sysname,
                         std::string* release, std::string* version);
  static std::string GetSystemName();
  // Kernel name of the partition mounted at "/" (first-level children only), or "".
  static std::string GetSystemVolume();
  static std::string GetProgramDataDir();
  // File name of the running executable without its directory; "" (with a
  // line on standard output) when it cannot be read.
  static std::string GetProgramName();
  // Windows-only operations; they do nothing here.
  static bool SetRandSytemName();
  static bool SetRandSystemNamByReg();
  static bool RebootComputer();

  // Internal steps over captured texts.
  // 64 for x86_64, 164 for aarch64, 132 for aarch32, else 32.
  static int _WordSizeFromUname(const std::string& uname_text);
  // Type code of a version text at a word size; 0 (with its report) when the text
  // names no known release.
  static int _LinuxOsTypeFromVersion(const std::string& version_text, int word_size);
  // Scans one /proc/stat line into *cpu_stat; counters missing keep their values.
  static void _ParseCpuLine(const std::string& line, CpuInfo* cpu_stat);
  static int _CpuRate(const CpuInfo& first, const CpuInfo& second);
  static void _ParseMemInfo(const std::string& meminfo_text, uint64_t* mem_total,
                            uint64_t* mem_free);
  static uint64_t _NetworkSpeed(const std::vector<NicInfo>& first,
                                const std::vector<NicInfo>& second);
  // The last VERSION=" line of an os-release text; *version untouched when none.
  static void _VersionFromOsRelease(const std::string& os_release_text, std::string* version);
};

}  // namespace bl

#endif  // LIBBASIC_BL_SYSINFO_H_
