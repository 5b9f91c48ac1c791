// Operating-system type of the host: the distribution's description, the word size
// from uname, and the product's type code for the pair.
#include <sys/wait.h>

#include <cctype>
#include <climits>
#include <iostream>

#include "bl_common_define.h"
#include "bl_function.h"
#include "bl_sysinfo.h"

namespace bl {

namespace {

void Report(const std::string& a, const std::string& b = "", const std::string& c = "",
            const std::string& d = "") {
  std::cout << a << b << c << d << std::endl;
}

// Leading white space, an optional sign, digits; false when there are no digits or
// the number does not fit an int.
bool ReadInt(const std::string& text, int* value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The sign is consumed here, so a lone "-" reaches the digit check with none and fails.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    v = v * 10 + (text[i] - '0');
    // Checked at each digit, so v cannot overflow however long the number is. The limit is one
    // above INT_MAX to let -2147483648 through; the range check after the sign is applied rejects
    // the positive 2147483648.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (digits == 0) return false;
  v = negative ? -v : v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  return true;
}

// The minor rule of the Red Hat family: minor 0 gives the base, 1 to 9 the base
// plus the minor. A major without a base of its own gives 0, so an unmapped release
// never lands on another family's code.
int WithMinor(int base, int minor) {
  if (base == 0) return 0;
  if (minor == 0) return base;
  if (minor >= 1 && minor <= 9) return base + minor;
  return 0;
}

}  // namespace

// "CentOS Linux release 7.4.1708 (Core)" appends 7, 4 and 1708. The list is not cleared, and the
// GetSpecificVersion methods read its first two entries as major and minor, so callers start with
// an empty one.
void BlSysInfo::GetOsVerion(std::string in_os_info, std::string& out_release_version,
                            std::vector<int>& out_version_list) {
  size_t start = 0;
  while (start <= in_os_info.size()) {
    size_t blank = in_os_info.find(' ', start);
    std::string piece = in_os_info.substr(start, blank == std::string::npos ? std::string::npos
                                                                            : blank - start);
    // Words without a dot are skipped, so a bare "release 7" adds no number and the version
    // lookups then return 0 for too short a list.
    if (piece.find('.') != std::string::npos) {
      size_t part_start = 0;
      while (part_start <= piece.size()) {
        size_t dot = piece.find('.', part_start);
        int number = 0;
        // Parts without a leading number (rel1, an empty part) are skipped.
        if (ReadInt(piece.substr(part_start, dot == std::string::npos ? std::string::npos
                                                                      : dot - part_start),
                    &number)) {
          out_version_list.push_back(number);
        }
        // The last part has no dot after it; leaving here also keeps npos + 1 from wrapping to 0
        // and starting the word again.
        if (dot == std::string::npos) break;
        part_start = dot + 1;
      }
    }
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  // These tests are independent, so when a text holds several names the last match wins.
  if (in_os_info.find("Ubuntu") != std::string::npos) out_release_version = "Ubuntu";
  if (in_os_info.find("Red Hat") != std::string::npos) out_release_version = "Red Hat";
  if (in_os_info.find("CentOS") != std::string::npos) out_release_version = "CentOS";
  if (in_os_info.find("Kylin") != std::string::npos) out_release_version = "Kylin";
}

int BlSysInfo::GetSpecificVersionRedHat(std::vector<int> out_version_list, int version_bit) {
  // This family has no 32-bit codes here. Word sizes above 32 share the _64 bases, and 0, which
  // stands for a failed uname, is rejected as well.
  if (out_version_list.size() < 2 || version_bit < 32 || version_bit == 32) return 0;
  const int major = out_version_list[0];
  const int base = major == 6 ? LINUX_REDHAT_6_0_64
                 : major == 7 ? LINUX_REDHAT_7_0_64
                 : major == 5 ? LINUX_REDHAT_5_0_64
                              : 0;
  return WithMinor(base, out_version_list[1]);
}

int BlSysInfo::GetSpecificVersionCentOS(std::vector<int> out_version_list, int version_bit) {
  // A word size of 0 from a failed uname stops here, before the choice between the 32 and 64
  // bases, where it would count as 64.
  if (out_version_list.size() < 2 || version_bit < 32) return 0;
  const int major = out_version_list[0];
  const bool bit32 = version_bit == 32;
  const int base = major == 6 ? (bit32 ? LINUX_CENTOS_6_0_32 : LINUX_CENTOS_6_0_64)
                 : major == 7 ? (bit32 ? LINUX_CENTOS_7_0_32 : LINUX_CENTOS_7_0_64)
                 : major == 5 ? (bit32 ? LINUX_CENTOS_5_0_32 : LINUX_CENTOS_5_0_64)
                              : 0;
  return WithMinor(base, out_version_list[1]);
}

int BlSysInfo::GetSpecificVersionUbuntu(std::vector<int> out_version_list, int version_bit) {
  if (out_version_list.size() < 2 || version_bit < 32) return 0;
  const int major = out_version_list[0];
  const int minor = out_version_list[1];
  // -1 marks an unlisted release, because 0 is the valid offset of 12.04.
  int offset = -1;
  if (major == 12 && minor == 4) offset = 0;
  if (major == 14 && minor == 4) offset = 1;
  if (major == 14 && minor == 10) offset = 2;
  if (major == 16 && minor == 4) offset = 3;
  if (major == 16 && minor == 10) offset = 4;
  if (offset < 0) return 0;
  // The offset counts along 12.04, 14.04, 14.10, 16.04 and 16.10, so both groups of constants must
  // keep that order without gaps. "16.04" is read as 16 and 4, gets offset 3 and lands three codes
  // after 12.04.
  return (version_bit == 32 ? LINUX_UBUNTU_12_04_32 : LINUX_UBUNTU_12_04_64) + offset;
}

int BlSysInfo::GetSpecificVersionKylin(std::vector<int> out_version_list, int version_bit) {
  if (out_version_list.size() < 2 || version_bit < 32) return 0;
  // The one mapped release is 4.0 at word size 164 (aarch64); later numbers do not matter, so
  // 4.0.2 matches too.
  if (version_bit == 164 && out_version_list[0] == 4 && out_version_list[1] == 0) {
    return LINUX_KYLYN_4_0_164;
  }
  return 0;
}

// The ARM results carry an extra 100, which keeps 64-bit ARM (164) apart from x86_64 (64). Text
// that names none of the three counts as 32.
int BlSysInfo::_WordSizeFromUname(const std::string& uname_text) {
  if (uname_text.find("x86_64") != std::string::npos) return 64;
  if (uname_text.find("aarch64") != std::string::npos) return 164;
  if (uname_text.find("aarch32") != std::string::npos) return 132;
  return 32;
}

// GetOsVerion fills both locals, starting from empty as it requires, and the release name then
// picks the family's lookup. A known family with an unlisted version also gives 0, but without the
// report.
int BlSysInfo::_LinuxOsTypeFromVersion(const std::string& version_text, int word_size) {
  std::string release;
  std::vector<int> versions;
  GetOsVerion(version_text, release, versions);
  if (release.empty()) {
    Report("can't get the out_release_version");
    return 0;
  }
  if (release.find("Ubuntu") != std::string::npos) return GetSpecificVersionUbuntu(versions, word_size);
  if (release.find("Red Hat") != std::string::npos) return GetSpecificVersionRedHat(versions, word_size);
  if (release.find("CentOS") != std::string::npos) return GetSpecificVersionCentOS(versions, word_size);
  if (release.find("Kylin") != std::string::npos) return GetSpecificVersionKylin(versions, word_size);
  return 0;
}

// Works in three steps: get a version text from lsb_release or else from /etc/redhat-release,
// derive the word size from uname, then map the pair to a code. -1 comes from the second source
// failing to run; a failed uname leads to 0 instead.
int BlSysInfo::GetLinuxOsType() {
  BlFunction::CommandTimeLimit quick(BlFunction::kQueryCommandLimitSec);
  std::string version_text;
  // The description comes from a program run without a shell and counts only when
  // it exited with status 0: an error message is no version text.
  const std::vector<std::string> lsb = {"sudo", "lsb_release", "-d"};
  const std::string lsb_cmd = BlFunction::JoinArgv(lsb);
  std::string output;
  int status = -1;
  bool ran = BlFunction::ExeArgv(lsb, output, status);
  // The order matters: status is looked at once the program ran, and WEXITSTATUS has a meaning
  // just for a normal exit.
  if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Report("execute cmd: ", lsb_cmd, " failed,the output is: ", output);
    Report("try another cmd");
  } else {
    Report("execute cmd: ", lsb_cmd, ",the output is: ", output);
    // A description without a dot holds no version that GetOsVerion could extract, so version_text
    // stays empty and the release file is tried next.
    if (output.find('.') != std::string::npos) version_text = output;
  }
  if (version_text.empty()) {
    const std::string cmd = "cat /etc/redhat-release";
    // output is shared by the commands; clearing it keeps the text of the previous one out of the
    // next result and report.
    output.clear();
    if (!BlFunction::ExeSystem(cmd, &output)) {
      Report("execute cmd: ", cmd, " failed,the output is: ", output);
      return -1;
    }
    Report("execute cmd: ", cmd, " ,the output is: ", output);
    version_text = output;
  }

  // Stays 0 when uname fails, which the version lookups reject as below 32.
  int word_size = 0;
  const std::string uname_cmd = "uname -a";
  output.clear();
  if (!BlFunction::ExeSystem(uname_cmd, &output)) {
    Report("execute cmd: ", uname_cmd, " failed,the output is: ", output);
  } else {
    Report("execute cmd: ", uname_cmd, ",the output is: ", output);
    word_size = _WordSizeFromUname(output);
  }
  return _LinuxOsTypeFromVersion(version_text, word_size);
}

int BlSysInfo::GetOsType() {
  int type = GetLinuxOsType();
  // Just 0 is replaced; -1 passes through, so callers can tell a host without version text from an
  // unlisted release.
  return type == 0 ? LINUX_GENERIC : type;
}

}  // namespace bl
