/*
 * Checks what bl::BlSysInfo reports about the host: OS type, CPU load, memory, network traffic and
 * uname data. Fixed text and counters go straight to the underscore-prefixed parsing helpers, so
 * those expectations do not depend on the machine. The public calls then run against the live
 * host, where results are compared with uname, sysconf or a plausible range. Where a live answer
 * has to be controlled, the call runs in a child process with a changed PATH or a covered /proc.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bl_common_define.h"
#include "bl_sysinfo.h"
#include "zo_test_support.h"

namespace {

using bl::BlSysInfo;

TEST(BlSysInfoOs, TypeCodeOfDescriptionAndWordSize) {
  struct Case {
    std::string description;
    std::string uname;
    // 0 means that no code exists for this combination of release name, version and word size.
    int linux_type;
  };
  const std::string x86 = "Linux h 3.10.0 #1 SMP x86_64 x86_64 x86_64 GNU/Linux\n";
  const std::string arm = "Linux h 4.4.0 #1 SMP aarch64 GNU/Linux\n";
  const std::string i686 = "Linux h 2.6.32 #1 SMP i686 i686 i386 GNU/Linux\n";
  const Case cases[] = {
      {"Description:\tRed Hat Enterprise Linux Server release 7.6 (Maipo)\n", x86, 316},
      {"Red Hat Enterprise Linux Server release 7.6 (Maipo)\n", arm, 316},
      {"Red Hat Enterprise Linux Server release 7.0 (Maipo)\n", x86, bl::LINUX_REDHAT_7_0_64},
      {"Red Hat Enterprise Linux Server release 7.6 (Maipo)\n", i686, 0},  // 32-bit Red Hat
      {"Red Hat Enterprise Linux release 8.2 (Ootpa)\n", x86, 0},  // unmapped major: never 2
      {"Red Hat Enterprise Linux release 8.0 (Ootpa)\n", x86, 0},
      {"CentOS release 6.10 (Final)\n", x86, 0},                    // minor 10
      {"CentOS Linux release 7.9.2009 (Core)\n", x86, 219},
      {"CentOS release 6.5 (Final)\n", i686, 105},
      {"CentOS Stream release 8.4\n", x86, 0},                      // unmapped major: never 4
      {"Description:\tUbuntu 16.04.7 LTS\n", x86, bl::LINUX_UBUNTU_16_04_64},
      {"Description:\tUbuntu 14.10\n", i686, bl::LINUX_UBUNTU_14_10_32},
      {"Description:\tUbuntu 18.04.6 LTS\n", x86, 0},
      {"Kylin 4.0.2\n", arm, bl::LINUX_KYLYN_4_0_164},
      {"Kylin 4.0.2\n", x86, 0},
      {"Debian GNU/Linux 12.4\n", x86, 0},                          // no known release name
      {"Red Hat 7\n", x86, 0},                                      // fewer than two numbers
      {"Red Hat rel7.x 7..6 99999999999.1\n", x86, bl::LINUX_REDHAT_7_0_64 + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description + " / " + c.uname);
    // Both helpers are chained as data flows from the two commands: uname text gives the word
    // size, which then selects among the codes of a release. Red Hat 7.6 gives 316 on x86_64 and
    // aarch64 alike, while Kylin 4.0 has a code on aarch64 but none on x86_64.
    EXPECT_EQ(BlSysInfo::_LinuxOsTypeFromVersion(c.description, BlSysInfo::_WordSizeFromUname(c.uname)),
              c.linux_type);
  }
  // The result is not a plain bit count: text naming aarch32 gives 132, not 32.
  EXPECT_EQ(BlSysInfo::_WordSizeFromUname("armv7l aarch32"), 132);
  EXPECT_EQ(BlSysInfo::_LinuxOsTypeFromVersion("CentOS release 6.5", 0), 0);  // uname failed
}

TEST(BlSysInfoOs, VersionNumbersAndReleaseName) {
  std::string release = "kept";
  // Starts with one element to show that GetOsVerion appends: the 1 stays in front, then 7, 9,
  // 2009 come from the release and 1, 2 from the later dotted number. A caller that wants only new
  // numbers must clear the vector first.
  std::vector<int> numbers{1};
  BlSysInfo::GetOsVerion("CentOS Linux release 7.9.2009 (Core) and 1.2\n", release, numbers);
  EXPECT_EQ(release, "CentOS");
  EXPECT_EQ(numbers, (std::vector<int>{1, 7, 9, 2009, 1, 2}));

  release = "kept";
  numbers.clear();
  // With no known name and no dotted number, both outputs stay as they were passed in.
  BlSysInfo::GetOsVerion("nothing dotted", release, numbers);
  EXPECT_EQ(release, "kept");
  EXPECT_TRUE(numbers.empty());

  release.clear();
  BlSysInfo::GetOsVerion("Ubuntu on Kylin 4.0", release, numbers);
  EXPECT_EQ(release, "Kylin");  // the later name wins
}

// The public path through its fixed commands, with a description program and
// uname standing in first on PATH of a child process.
TEST(BlSysInfoOs, HostTypeThroughCommands) {
  struct Case {
    std::string lsb_script;  // body of the stand-in for the privilege program
    int linux_type, os_type;
  };
  // The doubled backslashes leave \t and \n in the script for the shell's printf to expand. Where
  // the Linux type is 0, GetOsType answers LINUX_GENERIC instead.
  const Case cases[] = {
      {"printf 'Description:\\tRed Hat Enterprise Linux Server release 7.6 (Maipo)\\n'", 316, 316},
      {"printf 'Description:\\tUbuntu 18.04.6 LTS\\n'", 0, bl::LINUX_GENERIC},
      // A failing description program is not read, even when it prints a dot; the
      // release file is then read, and this host has none.
      {"echo 'error 1.2: no such command' >&2; echo 'rel 7.6 Red Hat'; exit 1", 0, bl::LINUX_GENERIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lsb_script);
    zotest::TempDir dir("zo_sysinfo");
    ASSERT_FALSE(dir.path().empty());
    // The script also checks how it is called: unless its first two arguments are lsb_release -d
    // it exits 9, no description is printed, and the Red Hat case misses its 316.
    ASSERT_TRUE(zotest::WriteFile(dir / "sudo", "#!/bin/sh\n[ \"$1 $2\" = 'lsb_release -d' ] || exit 9\n" +
                                                    c.lsb_script + "\n"));
    ASSERT_TRUE(zotest::WriteFile(dir / "uname", "#!/bin/sh\necho 'Linux zo 3.10.0 #1 SMP x86_64 GNU/Linux'\n"));
    // Without the execute bit the PATH search would pass over these files and could run the host's
    // own programs.
    ASSERT_EQ(chmod((dir / "sudo").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "uname").c_str(), 0755), 0);
    // The failing-description case expects 0 because the fallback finds nothing; a real release
    // file would supply a version and change that answer.
    ASSERT_NE(access("/etc/redhat-release", F_OK), 0) << "this host has a release file";
    // Failures recorded in the child do not reach the parent's test result, so the child turns
    // them into text that the parent compares with the empty string. The changed PATH likewise
    // ends with the child.
    const std::string failure = zotest::InMountNamespace([&]() -> std::string {
      setenv("PATH", (dir.path() + ":" + std::getenv("PATH")).c_str(), 1);
      EXPECT_EQ(BlSysInfo::GetLinuxOsType(), c.linux_type);
      EXPECT_EQ(BlSysInfo::GetOsType(), c.os_type);
      return ::testing::Test::HasFailure() ? "failed in the child (see above)" : "";
    });
    EXPECT_EQ(failure, "");
  }
}

TEST(BlSysInfoCpu, CountersAndLoad) {
  CpuInfo c{};
  c.steal = 77;
  // Seven numbers: the first lands in user, the fourth in idle, the seventh in softirq, and none
  // is left for steal. The two blanks after the name must not count as an empty field.
  BlSysInfo::_ParseCpuLine("cpu  10 20 30 400 50 6 7\n", &c);
  EXPECT_EQ(c.name, "cpu");
  EXPECT_EQ(c.user, 10u);
  EXPECT_EQ(c.idle, 400u);
  EXPECT_EQ(c.softirq, 7u);
  EXPECT_EQ(c.steal, 77u);  // missing counters keep their values

  struct Case {
    uint64_t busy1, idle1, iowait1, busy2, idle2, iowait2;
    int rate;
  };
  // The rate is the busy share of the ticks between two readings. In the first row busy and idle
  // each grow by 50, so 50 of 100 ticks give 50. In the wrap row the low 32 bits go from
  // 0xFFFFFFF0 to 0x10, which is still 32 ticks modulo 2^32, all of them busy.
  const Case cases[] = {
      {100, 900, 0, 150, 950, 0, 50},
      {100, 900, 0, 100, 1000, 0, 0},
      {100, 900, 0, 100, 900, 100, 100},  // I/O wait counts as busy
      {5, 5, 5, 5, 5, 5, 0},              // no ticks passed
      {0xFFFFFFF0ull, 0, 0, 0x100000010ull, 0, 0, 100},  // 32-bit wrap of the totals
  };
  for (const Case& k : cases) {
    // Zeroed structs keep the counters not set below out of the totals.
    CpuInfo a{}, b{};
    a.user = k.busy1;
    a.idle = k.idle1;
    a.iowait = k.iowait1;
    b.user = k.busy2;
    b.idle = k.idle2;
    b.iowait = k.iowait2;
    EXPECT_EQ(BlSysInfo::_CpuRate(a, b), k.rate) << k.busy1 << "/" << k.idle1;
  }

  CpuInfo live{};
  ASSERT_TRUE(BlSysInfo::GetCpuStat(&live));
  EXPECT_EQ(live.name, "cpu");
  EXPECT_GT(live.user + live.system + live.idle, 0u);
  const int rate = BlSysInfo::GetCpuRate();
  // A failed reading answers -1, so this bound also shows that the counters were read.
  EXPECT_GE(rate, 0);
  EXPECT_LE(rate, 100);
  EXPECT_EQ(BlSysInfo::GetCpuNumber(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(BlSysInfoCpu, UnreadableCountersAnswerFailure) {
  // A fresh tmpfs over /proc hides the counter files. The -1 keeps a failed reading apart from a
  // true load of 0.
  zotest::OnTmpfsInMountNamespace("/proc", "size=1m", [] {
    CpuInfo c{};
    EXPECT_FALSE(BlSysInfo::GetCpuStat(&c));
    EXPECT_EQ(BlSysInfo::GetCpuRate(), -1);
  });
}

TEST(BlSysInfoMemory, MemInfoCountsBuffersAndCacheAsFree) {
  // MemAvailable and SwapCached are there as decoys: neither may be added, though the second ends
  // in the same word as the Cached line. The free figure is 1000 + 200 + 3000 = 4200 kB.
  const char kMemInfo[] =
      "MemTotal:        8000 kB\n"
      "MemFree:         1000 kB\n"
      "MemAvailable:    5000 kB\n"
      "Buffers:          200 kB\n"
      "SwapCached:        30 kB\n"
      "Cached:          3000 kB\n";
  uint64_t total = 0, free_bytes = 0;
  BlSysInfo::_ParseMemInfo(kMemInfo, &total, &free_bytes);
  EXPECT_EQ(total, 8000u * 1024);
  EXPECT_EQ(free_bytes, (1000u + 200u + 3000u) * 1024);

  // The variables still hold the earlier results, so 4 kB also proves that the old sum is replaced
  // and not added to.
  BlSysInfo::_ParseMemInfo("MemTotal: 10 kB\nMemFree: 4 kB\n", &total, &free_bytes);
  EXPECT_EQ(free_bytes, 4u * 1024);  // no buffers or cache lines: nothing added

  ASSERT_TRUE(BlSysInfo::GetMemInfo(&total, &free_bytes));
  EXPECT_GT(total, 0u);
  EXPECT_GT(free_bytes, 0u);
}

TEST(BlSysInfoNetwork, ThroughputByPosition) {
  auto nic = [](uint64_t recv, uint64_t trans) {
    bl::NicInfo n;
    n.recv_size = recv;
    n.trans_size = trans;
    return n;
  };
  // Readings are paired by index: (300 - 100) + (60 - 50) = 210 for the first, (20 - 10) + (30 -
  // 10) = 30 for the second.
  EXPECT_EQ(BlSysInfo::_NetworkSpeed({nic(100, 50), nic(10, 10)}, {nic(300, 60), nic(20, 30)}),
            210u + 30u);
  // An interface gone between the readings: only the common positions count.
  EXPECT_EQ(BlSysInfo::_NetworkSpeed({nic(100, 50), nic(10, 10)}, {nic(100, 70)}), 20u);
  EXPECT_EQ(BlSysInfo::_NetworkSpeed({}, {nic(1, 1)}), 0u);
}

TEST(BlSysInfoHost, UnameFactsAndOsRelease) {
  struct Case {
    // The output is preset to before, which shows whether a text without a match leaves it alone.
    std::string text, before, version;
  };
  const Case cases[] = {
      {"NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=centos\n", "", "7 (Core)"},
      {"VERSION=\"1\"\nVERSION=\"2 (two)\"\n", "", "2 (two)"},  // the last line wins
      {"VERSION=\"open\n", "", "open"},                         // no closing quote
      {"VERSION_ID=\"7\"\nVERSION=7\n", "kept", "kept"},        // no quoted VERSION line
  };
  for (const Case& c : cases) {
    std::string version = c.before;
    BlSysInfo::_VersionFromOsRelease(c.text, &version);
    EXPECT_EQ(version, c.version) << c.text;
  }

  // The expected values come from the same system call, so the checks hold on whatever host runs
  // them.
  struct utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  std::string machine, processor, sysname = "Given", release, version;
  ASSERT_TRUE(BlSysInfo::GetSysInfo(&machine, &processor, &sysname, &release, &version));
  EXPECT_EQ(machine, uts.machine);
  EXPECT_EQ(release, uts.release);
  EXPECT_EQ(sysname, "Given");  // a given name stays
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(BlSysInfo::GetSystemName(), uts.nodename);
  EXPECT_EQ(BlSysInfo::GetProgramDataDir(), "/etc/opt/");
  // Both are called for real on the test host, and false is the expected answer from each.
  EXPECT_FALSE(BlSysInfo::SetRandSytemName());
  EXPECT_FALSE(BlSysInfo::RebootComputer());
}

}  // namespace
