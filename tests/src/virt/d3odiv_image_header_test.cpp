// The image header reader: hand-made qcow2 headers with one field changed each (a table),
// and images made by qemu-img with the options a hostile point would use.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "d3odiv_image_header.h"
#include "zo_test_support.h"

// Checks what the image header reader accepts, refuses and reports, matching each expected refusal
// as a part of the reader's message. One table makes a fresh Image per case, changes its bytes,
// writes them to a temporary directory and inspects the file through InspectAt. A second table has
// RunProgram call qemu-img, so the reader also meets headers not built by hand here. The later
// tests cover the declared format, the probe for an unnamed one, and the snapshot and bitmap
// names, read through NamesIn; some of them alter single fields of files qemu-img made. qemu-img
// must be on the PATH.
extern char** environ;

namespace {

// Inspects the file at path as the agent's callers do: on a descriptor opened without
// blocking (a FIFO must not hang the open).
bool InspectAt(const std::string& path, const std::string& format, D3ODivImageHeader* out,
               std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A failed open leaves a reason of the test's own that names the path, so the failing case shows
  // that the reader was not reached.
  if (fd < 0) {
    *why = "test could not open " + path;
    return false;
  }
  const bool ok = D3ODivInspectImage(fd, format, out, why);
  close(fd);
  return ok;
}

// Writes v big-endian, as qcow2 stores its numbers, whatever the byte order of the machine: 9
// becomes 0, 0, 0, 9. A string too short for the field grows with zero bytes first, so a write
// past the end is not out of range.
void Put32(std::string* b, size_t off, uint32_t v) {
  if (b->size() < off + 4) b->resize(off + 4);
  for (int i = 0; i < 4; ++i) (*b)[off + i] = static_cast<char>(v >> (24 - 8 * i));
}
// The high half goes first, so the eight bytes read as one big-endian field: 1 << 40 is stored as
// the words 0x100 and 0.
void Put64(std::string* b, size_t off, uint64_t v) {
  Put32(b, off, static_cast<uint32_t>(v >> 32));
  Put32(b, off + 4, static_cast<uint32_t>(v));
}
// Overwrites in place: the replaced range is as long as the new bytes, so nothing behind it moves
// and the fixed offsets of the other tables stay true.
void PutBytes(std::string* b, size_t off, const std::string& bytes) {
  if (b->size() < off + bytes.size()) b->resize(off + bytes.size());
  b->replace(off, bytes.size(), bytes);
}

// A small well-formed qcow2 v3 image of 512-byte clusters and 1 MiB virtual size: header
// cluster, refcount table, refcount block, L1 table (32 entries); header extensions from
// byte 112, the end marker after the last one.
struct Image {
  std::string bytes;
  Image() {
    // Four clusters of 512 bytes, one for each part, starting at 0, 512, 1024 and 1536. What is
    // not set below stays zero, so there is no backing file, no snapshot and no feature bit, and
    // the zeros at byte 112 are already an end marker.
    bytes.assign(2048, '\0');
    PutBytes(&bytes, 0, std::string("QFI\xfb", 4));
    Put32(&bytes, 4, 3);           // version
    Put32(&bytes, 20, 9);          // cluster bits
    Put64(&bytes, 24, 1 << 20);    // size
    // The L1 table just covers the size: an L2 table of one cluster has 512 / 8 = 64 entries, each
    // for 512 bytes, so one L1 entry maps 32 KiB and 1 MiB needs 32. The cases that change the
    // size or the L2 entry width depend on there being no spare entry.
    Put32(&bytes, 36, 32);         // L1 entries
    Put64(&bytes, 40, 1536);       // L1 offset
    Put64(&bytes, 48, 512);        // refcount table offset
    Put32(&bytes, 56, 1);          // refcount table clusters
    Put32(&bytes, 96, 4);          // refcount order
    Put32(&bytes, 100, 112);       // header length
  }
  // Appends a header extension after the ones already there (the end marker follows).
  void Extension(uint32_t type, const std::string& data) {
    Put32(&bytes, ext_pos_, type);
    // The length field holds the unpadded size; the padding shows only in where the next extension
    // starts.
    Put32(&bytes, ext_pos_ + 4, static_cast<uint32_t>(data.size()));
    PutBytes(&bytes, ext_pos_ + 8, data);
    // Data is padded to a multiple of 8. For "raw" the 3 bytes take 8, so the position moves by
    // 16, from 112 to 128; for the 11 bytes of "/etc/shadow" it moves by 24.
    ext_pos_ += 8 + ((data.size() + 7) & ~size_t(7));
    // Eight zero bytes are an extension of type 0 and length 0, the end marker. The next call
    // overwrites them with its own type and length, so there is one marker however many extensions
    // are added.
    Put64(&bytes, ext_pos_, 0);
  }
  // Records the name's offset and length in the header and puts the bytes there. The default of
  // 400 lies inside the first cluster and behind the short extensions used here; cases pass
  // another offset to move the name over the header or past the cluster's end. Name bytes are
  // written as given, a NUL included.
  void Backing(const std::string& name, uint64_t offset = 400) {
    Put64(&bytes, 8, offset);
    Put32(&bytes, 16, static_cast<uint32_t>(name.size()));
    PutBytes(&bytes, offset, name);
  }
  // Call before adding extensions: in v2 they start right after the 72-byte header.
  void Version2() {
    Put32(&bytes, 4, 2);
    // Clears bytes 72 to 111, where version 3 keeps its feature bits, refcount order and header
    // length. Version 2 has extensions there, and leftover values would be read as one; the zeros
    // also serve as the end marker when no extension is added.
    PutBytes(&bytes, 72, std::string(40, '\0'));
    ext_pos_ = 72;
  }

 private:
  size_t ext_pos_ = 112;
};

const uint32_t kBackingFormat = 0xe2792aca;
const uint32_t kDataFile = 0x44415441;
const uint32_t kFeatureTable = 0x6803f857;

// One row of the table: the change is applied to a fresh Image, so rows do not affect each other.
// An accepted row needs real strings for the backing fields, "" for none, since they are compared
// with the header; a refused row never reaches that comparison and leaves them null. The name
// becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct Case {
  const char* name;
  std::function<void(Image*)> change;
  const char* refusal;  // part of the reason, nullptr when the image is accepted
  const char* backing_file;
  const char* backing_format;
};

// Many refused rows sit just beyond a limit, so a check that is off by one shows. Cluster bits are
// 8 and 22 around the range 9 to 21; a size of 1 MiB plus one byte needs a 33rd L1 entry; a 6-byte
// name at 510 ends at 516, past the 512-byte cluster. Where a row breaks two rules, the expected
// text fixes which check speaks: the 1024-byte name at 200 also leaves the cluster, but must be
// refused for its length.
const Case kCases[] = {
    {"plain_v3", [](Image*) {}, nullptr, "", ""},
    {"plain_v2", [](Image* i) { i->Version2(); }, nullptr, "", ""},
    {"backing_file", [](Image* i) { i->Backing("base.qcow2"); }, nullptr, "base.qcow2", ""},
    {"backing_file_and_format",
     [](Image* i) {
       i->Extension(kBackingFormat, "raw");
       i->Backing("/var/lib/base.img");
     },
     nullptr, "/var/lib/base.img", "raw"},
    {"backing_v2",
     [](Image* i) {
       i->Version2();
       i->Backing("b", 200);
     },
     nullptr, "b", ""},
    {"feature_table_and_unknown_extension",
     [](Image* i) {
       i->Extension(kFeatureTable, std::string(48, 'x'));
       i->Extension(0x12345678, "ignored");
     },
     nullptr, "", ""},
    {"dirty_and_extended_l2",
     [](Image* i) {
       Put64(&i->bytes, 72, 0x11);
       // With 16-byte entries an L2 table holds 512 / 16 = 32 of them and maps 16 KiB, so 1 MiB
       // takes 64 L1 entries. These fill 64 * 8 = 512 bytes from 1536, ending exactly at the
       // file's end, 2048, which must still be accepted.
       Put32(&i->bytes, 36, 64);  // 16-byte L2 entries need twice the L1 entries
     },
     nullptr, "", ""},
    {"zstd_compression",
     [](Image* i) {
       Put64(&i->bytes, 72, 0x8);
       // The compression type byte and the incompatible bit 0x8 belong together: here both are
       // set, while the row that sets the byte alone is refused.
       i->bytes[104] = 1;
     },
     nullptr, "", ""},

    {"bad_magic", [](Image* i) { i->bytes[3] = 'x'; }, "magic", nullptr, nullptr},
    {"version_1", [](Image* i) { Put32(&i->bytes, 4, 1); }, "version 1", nullptr, nullptr},
    {"version_4", [](Image* i) { Put32(&i->bytes, 4, 4); }, "version 4", nullptr, nullptr},
    {"data_file_bit", [](Image* i) { Put64(&i->bytes, 72, 0x4); }, "external data file", nullptr, nullptr},
    {"data_file_bit_with_raw_autoclear",
     [](Image* i) {
       Put64(&i->bytes, 72, 0x4);
       // This bit only says that the data file can be read as raw; it must not soften the refusal
       // that the incompatible bit 0x4 brings.
       Put64(&i->bytes, 88, 0x2);
     },
     "external data file", nullptr, nullptr},
    {"data_file_extension_only", [](Image* i) { i->Extension(kDataFile, "/etc/shadow"); },
     "external data file", nullptr, nullptr},
    {"data_file_extension_v2",
     [](Image* i) {
       i->Version2();
       i->Extension(kDataFile, "/etc/shadow");
     },
     "external data file", nullptr, nullptr},
    {"unknown_incompatible_bit", [](Image* i) { Put64(&i->bytes, 72, 0x20); }, "unknown incompatible", nullptr,
     nullptr},
    {"high_incompatible_bit", [](Image* i) { Put64(&i->bytes, 72, 1ull << 63); }, "unknown incompatible",
     nullptr, nullptr},
    {"corrupt_bit", [](Image* i) { Put64(&i->bytes, 72, 0x2); }, "corrupt", nullptr, nullptr},
    {"compression_without_bit", [](Image* i) { i->bytes[104] = 1; }, "compression", nullptr, nullptr},
    {"compression_type_unknown",
     [](Image* i) {
       Put64(&i->bytes, 72, 0x8);
       i->bytes[104] = 7;
     },
     "compression", nullptr, nullptr},
    {"cluster_bits_small", [](Image* i) { Put32(&i->bytes, 20, 8); }, "cluster bits", nullptr, nullptr},
    {"cluster_bits_large", [](Image* i) { Put32(&i->bytes, 20, 22); }, "cluster bits", nullptr, nullptr},
    {"header_length_short", [](Image* i) { Put32(&i->bytes, 100, 96); }, "header length", nullptr, nullptr},
    {"header_length_unaligned", [](Image* i) { Put32(&i->bytes, 100, 108); }, "header length", nullptr,
     nullptr},
    {"header_length_past_cluster", [](Image* i) { Put32(&i->bytes, 100, 1024); }, "header length", nullptr,
     nullptr},
    {"refcount_order", [](Image* i) { Put32(&i->bytes, 96, 7); }, "refcount order", nullptr, nullptr},
    {"encryption_method", [](Image* i) { Put32(&i->bytes, 32, 3); }, "encryption", nullptr, nullptr},
    {"size_beyond_l1", [](Image* i) { Put64(&i->bytes, 24, (1 << 20) + 1); }, "L1 table size", nullptr,
     nullptr},
    {"size_huge", [](Image* i) { Put64(&i->bytes, 24, ~0ull); }, "L1 table size", nullptr, nullptr},
    {"l1_past_file", [](Image* i) { Put64(&i->bytes, 40, 4096); }, "L1 table offset", nullptr, nullptr},
    {"l1_unaligned", [](Image* i) { Put64(&i->bytes, 40, 1540); }, "L1 table offset", nullptr, nullptr},
    {"refcount_past_file", [](Image* i) { Put64(&i->bytes, 48, 1ull << 40); }, "refcount table", nullptr,
     nullptr},
    {"refcount_table_huge", [](Image* i) { Put32(&i->bytes, 56, 1u << 20); }, "refcount table", nullptr,
     nullptr},
    {"snapshots_past_file",
     [](Image* i) {
       Put32(&i->bytes, 60, 1);
       Put64(&i->bytes, 64, 1ull << 30);
     },
     "snapshot table", nullptr, nullptr},
    {"backing_name_too_long", [](Image* i) { i->Backing(std::string(1024, 'a'), 200); }, "length 1024",
     nullptr, nullptr},
    {"backing_name_past_cluster", [](Image* i) { i->Backing("abcdef", 510); }, "outside the first cluster",
     nullptr, nullptr},
    {"backing_name_inside_header", [](Image* i) { i->Backing("abcdef", 64); }, "outside the first cluster",
     nullptr, nullptr},
    {"backing_name_nul", [](Image* i) { i->Backing(std::string("ab\0cd", 5)); }, "not valid", nullptr,
     nullptr},
    {"backing_name_newline", [](Image* i) { i->Backing("a\nb"); }, "not valid", nullptr, nullptr},
    {"backing_length_without_offset", [](Image* i) { Put32(&i->bytes, 16, 5); }, "without an offset",
     nullptr, nullptr},
    {"backing_offset_without_length", [](Image* i) { Put64(&i->bytes, 8, 400); }, "length 0", nullptr,
     nullptr},
    {"backing_format_without_backing", [](Image* i) { i->Extension(kBackingFormat, "raw"); },
     "without a backing file", nullptr, nullptr},
    {"backing_format_too_long",
     [](Image* i) {
       i->Extension(kBackingFormat, std::string(16, 'q'));
       i->Backing("b");
     },
     "backing format", nullptr, nullptr},
    {"backing_format_twice",
     [](Image* i) {
       i->Extension(kBackingFormat, "raw");
       // Both formats would be acceptable alone. The repetition is what is refused, since two
       // readers could otherwise settle on different ones.
       i->Extension(kBackingFormat, "qcow2");
       i->Backing("b");
     },
     "backing format", nullptr, nullptr},
    {"extension_past_area", [](Image* i) { i->Extension(kFeatureTable, std::string(300, 'x')); i->Backing("b"); },
     "past the header area", nullptr, nullptr},
    {"extension_length_huge",
     [](Image* i) {
       Put32(&i->bytes, 112, kFeatureTable);
       // Rounding this length up to a multiple of 8 in 32 bits wraps to 0, which would make the
       // extension look empty. The row holds the reader to comparing the length with the room that
       // is left.
       Put32(&i->bytes, 116, 0xffffffff);
     },
     "past the header area", nullptr, nullptr},
    {"no_end_marker",
     [](Image* i) {
       // Extensions filling the whole first cluster, none of them an end marker.
       for (size_t pos = 112; pos < 512; pos += 8) Put32(&i->bytes, pos, kFeatureTable);
     },
     "end marker", nullptr, nullptr},
    {"truncated_to_v2_header", [](Image* i) { i->bytes.resize(100); }, "shorter than a qcow2 v3", nullptr,
     nullptr},
    {"truncated_to_nothing", [](Image* i) { i->bytes.resize(40); }, "shorter than a qcow2 header", nullptr,
     nullptr},
    {"truncated_in_extensions", [](Image* i) {
       i->Extension(kFeatureTable, std::string(48, 'x'));
       // The extension's data runs from byte 120 to 168, so the cut at 130 falls inside it. The
       // file is still longer than the version 3 header, which keeps this apart from the rows cut
       // shorter; the L1 table is gone too, but the extension has to be what is reported.
       i->bytes.resize(130);
     },
     "past the header area", nullptr, nullptr},
};

class ImageHeaderTable : public ::testing::TestWithParam<Case> {};

// Runs one row: builds the image, changes it, and inspects it as declared qcow2. A refused row
// must give the expected reason as well, so an image turned down by an unrelated check does not
// pass.
TEST_P(ImageHeaderTable, Inspect) {
  const Case& c = GetParam();
  zotest::TempDir dir("zo_image_header");
  ASSERT_FALSE(dir.path().empty());
  Image image;
  c.change(&image);
  ASSERT_TRUE(zotest::WriteFile(dir / "img", image.bytes));

  D3ODivImageHeader header;
  std::string why;
  const bool ok = InspectAt(dir / "img", "qcow2", &header, &why);
  if (c.refusal != nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
  } else {
    // Stops here on a refusal, as the fields of the header mean something only after a successful
    // inspection.
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(header.format, "qcow2");
    // No accepted row changes the size field, so one value serves for all of them.
    EXPECT_EQ(header.virtual_size, 1u << 20);
    EXPECT_EQ(header.backing_file, c.backing_file);
    EXPECT_EQ(header.backing_format, c.backing_format);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageHeaderTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Runs a program without a shell; its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call. The cast is needed because
  // posix_spawnp takes char* const[], though it does not write to the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // Finds the program on the PATH and hands on the test's own environment. A program that cannot
  // be started gives -1 here or a nonzero status from the child, so callers that expect 0 fail
  // either way.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // An exit status exists only for a child that exited by itself; one killed by a signal counts as
  // -1, not as some status.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Images as qemu-img makes them: "%d" in an option stands for the test's directory.
struct MadeCase {
  const char* name;
  std::vector<std::string> options;  // after "qemu-img create -f qcow2"
  const char* refusal;
  const char* backing_file;
  const char* backing_format;
};

// The 2M clusters need 21 cluster bits, the largest value accepted, next to the hand-made row that
// is refused with 22. compat=0.10 makes a version 2 header, also together with a backing file and
// its format.
const MadeCase kMade[] = {
    {"default", {}, nullptr, "", ""},
    {"compat_0_10", {"-o", "compat=0.10"}, nullptr, "", ""},
    {"large_clusters", {"-o", "cluster_size=2M"}, nullptr, "", ""},
    {"extended_l2", {"-o", "extended_l2=on"}, nullptr, "", ""},
    {"lazy_refcounts", {"-o", "lazy_refcounts=on"}, nullptr, "", ""},
    {"backing_qcow2", {"-b", "%d/base.qcow2", "-F", "qcow2"}, nullptr, "%d/base.qcow2", "qcow2"},
    {"backing_raw_v2", {"-o", "compat=0.10", "-b", "%d/base.raw", "-F", "raw"}, nullptr, "%d/base.raw", "raw"},
    {"data_file", {"-o", "data_file=%d/data"}, "external data file", nullptr, nullptr},
    {"data_file_raw", {"-o", "data_file=%d/data,data_file_raw=on"}, "external data file", nullptr, nullptr},
};

std::string Expand(std::string text, const std::string& dir) {
  // The search starts again from the front after each replacement, so several marks in one option
  // are all filled in; the directory itself must therefore not contain "%d". Text without a mark,
  // the empty string included, comes back unchanged.
  for (size_t pos; (pos = text.find("%d")) != std::string::npos;) text.replace(pos, 2, dir);
  return text;
}

class MadeImage : public ::testing::TestWithParam<MadeCase> {};

TEST_P(MadeImage, Inspect) {
  const MadeCase& c = GetParam();
  zotest::TempDir dir("zo_image_header");
  ASSERT_FALSE(dir.path().empty());
  // Both base images are made for every row, before the image itself, because qemu-img opens the
  // backing file named by -b while creating the overlay.
  ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "qcow2", dir / "base.qcow2", "1M"}), 0);
  ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "raw", dir / "base.raw", "1M"}), 0);
  std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2"};
  for (const auto& o : c.options) argv.push_back(Expand(o, dir.path()));
  argv.push_back(dir / "img");
  argv.push_back("1M");
  ASSERT_EQ(RunProgram(argv), 0);

  const int fd = open((dir / "img").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Moves the offset to a value that is neither the start nor a likely end of a read, so that both
  // a plain read and a rewind to 0 would show in the check after the inspection.
  ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
  D3ODivImageHeader header;
  std::string why;
  const bool ok = D3ODivInspectImage(fd, "qcow2", &header, &why);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7) << "the file offset moved";
  close(fd);
  if (c.refusal != nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
  } else {
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(header.format, "qcow2");
    EXPECT_EQ(header.virtual_size, 1u << 20);
    EXPECT_EQ(header.backing_file, Expand(c.backing_file, dir.path()));
    EXPECT_EQ(header.backing_format, c.backing_format);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MadeImage, ::testing::ValuesIn(kMade),
                         [](const ::testing::TestParamInfo<MadeCase>& info) { return std::string(info.param.name); });

// What the caller declares decides: raw is taken as raw whatever its bytes, qcow2 must be
// qcow2, and nothing else is accepted.
TEST(ImageHeader, DeclaredFormatDecides) {
  zotest::TempDir dir("zo_image_header");
  ASSERT_FALSE(dir.path().empty());
  Image looks_like_qcow2;
  // As qcow2 this image would be refused for its data file. Declared raw it must pass, with the
  // file's length of 2048 as its size and not the 1 MiB its header claims.
  looks_like_qcow2.Extension(kDataFile, "/etc/shadow");
  ASSERT_TRUE(zotest::WriteFile(dir / "qcow2_bytes", looks_like_qcow2.bytes));
  ASSERT_TRUE(zotest::WriteFile(dir / "zeros", std::string(4096, '\0')));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The size is compared only in accepted rows and the refusal only in the others. The format name
  // is matched exactly, so "QCOW2" is refused although its bytes are a qcow2 image. The FIFO has
  // no writer: the non-blocking open returns at once and the refusal comes from the file's type.
  struct {
    std::string file, format;
    bool ok;
    uint64_t size;
    const char* refusal;
  } rows[] = {
      {"qcow2_bytes", "raw", true, 2048, nullptr},
      {"zeros", "raw", true, 4096, nullptr},
      {"zeros", "qcow2", false, 0, "magic"},
      {"zeros", "vmdk", false, 0, "not accepted"},
      {"zeros", "", false, 0, "not accepted"},
      {"qcow2_bytes", "QCOW2", false, 0, "not accepted"},
      {"fifo", "raw", false, 0, "neither a regular file nor a block device"},
  };
  for (const auto& r : rows) {
    D3ODivImageHeader header;
    std::string why;
    EXPECT_EQ(InspectAt(dir / r.file, r.format, &header, &why), r.ok) << r.file << " " << r.format;
    if (r.ok) {
      EXPECT_EQ(header.format, "raw");
      EXPECT_EQ(header.virtual_size, r.size) << r.file;
      EXPECT_EQ(header.backing_file, "");
    } else {
      EXPECT_NE(why.find(r.refusal), std::string::npos) << r.file << ": " << why;
    }
  }
  struct stat st;
  EXPECT_NE(lstat((dir / "missing").c_str(), &st), 0) << "reading created the file";
}

// A backing file recorded without its format: raw or a qcow2 naming no further file is
// taken; every other image (each as qemu-img makes it) and a qcow2 naming a file is not.
TEST(ImageHeader, UnnamedFormatIsTakenOnlyWhereSafe) {
  zotest::TempDir dir("zo_image_header");
  ASSERT_FALSE(dir.path().empty());
  Image with_data_file;
  with_data_file.Extension(kDataFile, "/etc/shadow");
  ASSERT_TRUE(zotest::WriteFile(dir / "data_file.qcow2", with_data_file.bytes));
  ASSERT_TRUE(zotest::WriteFile(dir / "zeros", std::string(4096, '\0')));
  ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "qcow2", dir / "plain.qcow2", "1M"}), 0);
  // The overlay is refused for naming a file at all, even though plain.qcow2, the file it names,
  // is accepted by itself and its format is recorded.
  ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "qcow2", "-b", dir / "plain.qcow2", "-F",
                        "qcow2", dir / "overlay.qcow2"}),
            0);
  // The refusals quote the format, so a row also checks that the probe recognized it and did not
  // merely fail. The fixed vpc row matters because such an image has its mark only in a footer at
  // the end; its start is plain disk content and would pass for raw.
  struct {
    std::string file;
    std::vector<std::string> create;  // qemu-img create -f ... options, empty: made above
    const char* format;               // taken, or nullptr when refused
    const char* refusal;
  } rows[] = {
      {"zeros", {}, "raw", nullptr},
      {"plain.qcow2", {}, "qcow2", nullptr},
      {"overlay.qcow2", {}, nullptr, "names a backing file"},
      {"data_file.qcow2", {}, nullptr, "external data file"},
      {"x.qed", {"qed"}, nullptr, "'qed'"},
      {"x.vmdk", {"vmdk"}, nullptr, "'vmdk'"},
      {"so.vmdk", {"vmdk", "-o", "subformat=streamOptimized"}, nullptr, "'vmdk'"},
      {"x.vdi", {"vdi"}, nullptr, "'vdi'"},
      {"x.vpc", {"vpc"}, nullptr, "'vpc'"},
      {"fixed.vpc", {"vpc", "-o", "subformat=fixed"}, nullptr, "'vpc'"},
      {"x.vhdx", {"vhdx"}, nullptr, "'vhdx'"},
  };
  for (const auto& r : rows) {
    if (!r.create.empty()) {
      std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f"};
      // The first element of create is the format and has to follow "-f" directly; its further
      // options come after it, before the file name and size.
      argv.insert(argv.end(), r.create.begin(), r.create.end());
      argv.push_back(dir / r.file);
      argv.push_back("1M");
      ASSERT_EQ(RunProgram(argv), 0) << r.file;
    }
    const int fd = open((dir / r.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << r.file;
    std::string format;
    std::string why;
    const bool ok = D3ODivProbeUnnamedFormat(fd, &format, &why);
    close(fd);
    if (r.format != nullptr) {
      EXPECT_TRUE(ok) << r.file << ": " << why;
      EXPECT_EQ(format, r.format) << r.file;
    } else {
      EXPECT_FALSE(ok) << r.file << " taken as " << format;
      EXPECT_NE(why.find(r.refusal), std::string::npos) << r.file << ": " << why;
    }
  }
}

// The names one of the header's readers gives of the file at path; false unopened.
bool NamesIn(bool (*read)(int, std::vector<std::string>*, std::string*),
             const std::string& path, std::vector<std::string>* names, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Returns without touching why, so an unopened file cannot pass for an expected refusal: the
  // tests also look for the reason's text.
  if (fd < 0) return false;
  const bool ok = read(fd, names, why);
  close(fd);
  return ok;
}

}  // namespace

// The internal snapshots of images qemu-img made (both qcow2 versions), read from the
// snapshot table; a table a crafted header puts past the file or past qemu's bounds is
// refused, and a raw file holds none to read.
TEST(ImageHeader, SnapshotNamesAreReadFromTheTable) {
  zotest::TempDir dir("zo_image_header");
  ASSERT_FALSE(dir.path().empty());
  const auto names_of = [](const std::string& path, std::vector<std::string>* names,
                           std::string* why) {
    return NamesIn(D3ODivImageSnapshotNames, path, names, why);
  };
  for (const char* compat : {"1.1", "0.10"}) {
    SCOPED_TRACE(compat);
    const std::string image = dir / (std::string("snap-") + compat + ".qcow2");
    ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "qcow2", "-o",
                          std::string("compat=") + compat, image, "1M"}),
              0);
    std::vector<std::string> names;
    std::string why;
    ASSERT_TRUE(names_of(image, &names, &why)) << why;
    EXPECT_TRUE(names.empty());
    for (const char* name : {"first", "a longer name, with spaces", "x"}) {
      ASSERT_EQ(RunProgram({"qemu-img", "snapshot", "-q", "-c", name, image}), 0);
    }
    // Deleting the first of three checks that the names come from the table the header points to
    // now, in its order, and not from entries left behind elsewhere in the file.
    ASSERT_EQ(RunProgram({"qemu-img", "snapshot", "-q", "-d", "first", image}), 0);
    ASSERT_TRUE(names_of(image, &names, &why)) << why;
    EXPECT_EQ(names, (std::vector<std::string>{"a longer name, with spaces", "x"}));
  }
  const std::string made = zotest::ReadFile(dir / "snap-1.1.qcow2");
  // Overwrites the snapshot count at byte 60 and, unless offset is 0, the table's offset at byte
  // 64, in a copy of the image that has two snapshots.
  struct Crafted {
    const char* label;
    uint32_t count;
    uint64_t offset;  // 0: as made
    const char* refusal;
  };
  // The two counts fall on either side of the reader's bound: 70000 is refused as a number, while
  // 60000 passes that check and must then be caught because so many entries cannot fit in this
  // small file.
  const Crafted crafted[] = {
      {"more snapshots than qemu makes", 70000, 0, "70000 snapshots"},
      {"table past the end", 2, uint64_t(1) << 40, "past the file"},
      {"more entries than the table holds", 60000, 0, "past the file"},
  };
  for (const Crafted& c : crafted) {
    SCOPED_TRACE(c.label);
    std::string bytes = made;
    Put32(&bytes, 60, c.count);
    if (c.offset != 0) Put64(&bytes, 64, c.offset);
    ASSERT_TRUE(zotest::WriteFile(dir / "crafted.qcow2", bytes));
    std::vector<std::string> names;
    std::string why;
    EXPECT_FALSE(names_of(dir / "crafted.qcow2", &names, &why));
    EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
  }
  ASSERT_TRUE(zotest::WriteFile(dir / "plain.raw", std::string(4096, '\0')));
  std::vector<std::string> names;
  std::string why;
  EXPECT_FALSE(names_of(dir / "plain.raw", &names, &why));
  // The whole text is compared, not a part of it: a file that is no qcow2 image must be told apart
  // from a qcow2 image with a broken table.
  EXPECT_EQ(why, "no qcow2 header");
}

// The persistent bitmaps of an image qemu-img made, read from its bitmap directory: one
// left in use (not stored whole) or an extension qemu marks stale holds none, a version 2
// image holds none, and a directory a crafted header puts past the file is refused.
TEST(ImageHeader, BitmapNamesAreReadFromTheDirectory) {
  zotest::TempDir dir("zo_image_header");
  ASSERT_FALSE(dir.path().empty());
  const auto names_of = [](const std::string& path, std::vector<std::string>* names,
                           std::string* why) {
    return NamesIn(D3ODivImageBitmapNames, path, names, why);
  };
  const std::string image = dir / "bitmaps.qcow2", old = dir / "v2.qcow2";
  ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "qcow2", image, "1M"}), 0);
  ASSERT_EQ(RunProgram({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "compat=0.10", old,
                        "1M"}),
            0);
  std::vector<std::string> names;
  std::string why;
  ASSERT_TRUE(names_of(image, &names, &why)) << why;
  EXPECT_TRUE(names.empty());
  for (const char* name : {"cp1", "a longer name, with spaces"}) {
    ASSERT_EQ(RunProgram({"qemu-img", "bitmap", "--add", image, name}), 0);
  }
  // A disabled bitmap no longer records writes but is still stored in the image, so cp1 has to
  // stay in the list.
  ASSERT_EQ(RunProgram({"qemu-img", "bitmap", "--disable", image, "cp1"}), 0);
  ASSERT_TRUE(names_of(image, &names, &why)) << why;
  EXPECT_EQ(names, (std::vector<std::string>{"cp1", "a longer name, with spaces"}));
  ASSERT_TRUE(names_of(old, &names, &why)) << why;
  // names still held two entries from the image before, so this also requires the reader to
  // replace the vector's content and not add to it.
  EXPECT_TRUE(names.empty());

  // Where the made image keeps its bitmap directory (the extension after the header).
  const std::string made = zotest::ReadFile(image);
  const auto be32 = [&made](size_t at) {
    uint32_t v = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended, which would
    // set all the higher bits of v.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(made[at + i]);
    return v;
  };
  // Bytes 100 to 103 hold the header length, which is where the first extension starts. The walk
  // steps over 8 bytes of type and length plus the padded data, 32 bytes for 24 of data, and stops
  // at the bitmap extension or at the end marker.
  size_t ext = be32(100);
  while (be32(ext) != 0x23852875u && be32(ext) != 0) ext += 8 + ((be32(ext + 4) + 7) & ~7u);
  // The walk also ends at the marker, so this tells a found extension from none before its fields
  // are used as offsets.
  ASSERT_EQ(be32(ext), 0x23852875u);
  // The extension's data starts 8 bytes in and holds the directory's offset 16 bytes further on,
  // as two 32-bit halves with the high one first.
  const uint64_t dir_offset = (uint64_t(be32(ext + 8 + 16)) << 32) | be32(ext + 8 + 20);
  // One field changed in a copy of the made image: where it is, its new value and width, and what
  // must come back. An empty refusal means the read succeeds with exactly these names, which may
  // be none.
  struct Crafted {
    const char* label;
    size_t at;
    uint64_t value;
    bool eight;  // a 64-bit field, else 32
    std::vector<std::string> names;
    const char* refusal;  // "" read
    uint64_t length;      // the file made sparse to this length; 0 as written
  };
  const std::vector<std::string> both = {"cp1", "a longer name, with spaces"};
  // In the first row, byte 12 of a directory entry starts its flags, and bit 1 marks cp1 as in
  // use: that bitmap alone is left out. Clearing the autoclear field at byte 88 makes the whole
  // extension stale, which gives no names but is no failure. Both rows expect success, unlike a
  // directory or count out of bounds.
  const Crafted crafted[] = {
      {"the first in use", static_cast<size_t>(dir_offset) + 12, 1 | 2, false,
       {"a longer name, with spaces"}, "", 0},
      {"the extension stale", 88, 0, true, {}, "", 0},
      {"the directory past the end", ext + 8 + 16, uint64_t(1) << 40, true, {},
       "past the file", 0},
      {"more bitmaps than qemu makes", ext + 8, 70000, false, {}, "bounds", 0},
      // The extensions are read from the first cluster alone, wherever the backing name.
      {"a backing name a TiB in", 8, uint64_t(1) << 40, true, both, "",
       (uint64_t(1) << 40) + 4096},
  };
  for (const Crafted& c : crafted) {
    SCOPED_TRACE(c.label);
    std::string bytes = made;
    if (c.eight) {
      Put64(&bytes, c.at, c.value);
    } else {
      Put32(&bytes, c.at, static_cast<uint32_t>(c.value));
    }
    ASSERT_TRUE(zotest::WriteFile(dir / "crafted.qcow2", bytes));
    if (c.length != 0) {
      // Lengthening the file leaves a hole, so the offset of 1 TiB lies inside the file without
      // that much disk being written.
      ASSERT_EQ(truncate((dir / "crafted.qcow2").c_str(), static_cast<off_t>(c.length)), 0);
    }
    EXPECT_EQ(names_of(dir / "crafted.qcow2", &names, &why), *c.refusal == '\0') << why;
    if (*c.refusal == '\0') {
      EXPECT_EQ(names, c.names);
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
  ASSERT_TRUE(zotest::WriteFile(dir / "plain.raw", std::string(4096, '\0')));
  EXPECT_FALSE(names_of(dir / "plain.raw", &names, &why));
  EXPECT_EQ(why, "no qcow2 header");
}
