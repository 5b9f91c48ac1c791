// A block device written whole in place, on loop devices of 512-byte and 4 KiB logical
// sectors: the records land where they say, the runs left out between them and the rest
// to the end read as zeros, whatever the alignment and order of the records.
#include "d3odiv_agent_op_device_fill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bl_function.h"
#include "d3odiv_common.h"
#include "zo_test_support.h"

namespace {

const uint64_t kMiB = 1 << 20;

// A loop device of the given logical sector size over image; detached at the end.
class Loop {
 public:
  Loop(const std::string& image, int sector) {
    std::string out;
    if (bl::BlFunction::ExeArgvOk(
            {"losetup", "-f", "--show", "--sector-size", std::to_string(sector), image}, &out)) {
      dev_ = out.substr(0, out.find('\n'));
    } else {
      ADD_FAILURE() << "losetup: " << out;
    }
  }
  ~Loop() { Detach(); }
  void Detach() {
    std::string out;
    if (!dev_.empty() && !bl::BlFunction::ExeArgvOk({"losetup", "-d", dev_}, &out)) {
      ADD_FAILURE() << "losetup -d " << dev_ << ": " << out;
    }
    dev_.clear();
  }
  const std::string& dev() const { return dev_; }

 private:
  std::string dev_;
};

struct Record {
  uint64_t offset;
  uint64_t len;
};

TEST(DeviceFillTest, RecordsLandAndWhatTheyLeaveOutReadsAsZeros) {
  // The device ends past one zeroing step, and a gap crosses that step's end.
  const uint64_t size = 9 * kMiB + 12288;
  static_assert(D3ODivDeviceFill::kZeroStep == 8 * kMiB, "a gap crosses the step's end");
  const Record kRecords[] = {
      {1000, 3000},             // unaligned, after a gap from the start
      {5000, 100},              // after a gap shorter than a 4 KiB sector
      {200, 300},               // out of order: on what was written and zeroed
      {8 * kMiB + 777, 5000},   // after a gap of many sectors over the step's end
      {8 * kMiB + 3000, 100},   // out of order, over the run before
  };
  for (int sector : {512, 4096}) {
    SCOPED_TRACE(sector);
    zotest::TempDir tmp("zo_device_fill");
    const std::string image = tmp / "disk.img";
    // What was on the device before: none of it may show through.
    ASSERT_TRUE(zotest::WriteFile(image, std::string(size, '\xab')));
    Loop loop(image, sector);
    ASSERT_FALSE(loop.dev().empty());

    std::string why;
    const int fd = D3ODivOpenDeviceAlone(loop.dev(), &why);
    ASSERT_GE(fd, 0) << why;
    int logical = 0;
    ASSERT_EQ(ioctl(fd, BLKSSZGET, &logical), 0);
    ASSERT_EQ(logical, sector);
    D3ODivDeviceFill fill;
    ASSERT_TRUE(fill.Start(fd, &why)) << why;
    std::string expected(size, '\0');
    char mark = 'a';
    for (const Record& run : kRecords) {
      const std::string data(run.len, mark++);
      ASSERT_TRUE(D3ODivWriteAt(fd, data.data(), run.offset, run.len));
      ASSERT_TRUE(fill.Wrote(run.offset, run.len));
      expected.replace(run.offset, run.len, data);
    }
    ASSERT_TRUE(fill.Finish());
    close(fd);
    loop.Detach();
    const std::string written = zotest::ReadFile(image);
    ASSERT_EQ(written.size(), size);
    // The first byte that differs, rather than 9 MiB of text.
    size_t at = 0;
    while (at < size && written[at] == expected[at]) ++at;
    EXPECT_EQ(at, size) << "differs at " << at;
  }
}

TEST(DeviceFillTest, ARegularFileIsNoDevice) {
  zotest::TempDir tmp("zo_device_fill");
  const std::string file = tmp / "file";
  ASSERT_TRUE(zotest::WriteFile(file, "x"));
  std::string why;
  EXPECT_EQ(D3ODivOpenDeviceAlone(file, &why), -1);
  EXPECT_EQ(why, "it is no block device");
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  D3ODivDeviceFill fill;
  why.clear();
  EXPECT_FALSE(fill.Start(fd, &why));
  EXPECT_EQ(why, "it is no block device");
  close(fd);
}

}  // namespace
