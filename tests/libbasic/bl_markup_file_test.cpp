// Whole-file reading and writing of bl::BlMarkup: byte-order marks, declared
// encodings, conversion to and from the UTF-8 document, result entries, file modes
// and the failures of opening, reading and writing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bl_markup.h"
#include "zo_test_support.h"

namespace {

using bl::BlMarkup;

using zotest::ReadFile;
using zotest::WriteFile;

// Keeps the permission bits together with the set-id and sticky bits, so a comparison with 0640u
// also fails on a stray special bit. A failed stat gives 0, which none of the expected modes
// equals, so a missing file cannot pass a mode check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Masks out flags such as MDF_IGNORECASE, so that a test can compare only what the byte-order mark
// decides.
const int kByteOrderBits = BlMarkup::MDF_UTF8PREAMBLE | BlMarkup::MDF_UTF16LEFILE | BlMarkup::MDF_UTF16BEFILE;

// "<a>é中😀</a>\n": 17 bytes of UTF-8, 12 UTF-16 units.
const std::string kDocUTF8 = "<a>\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80</a>\n";
// The length is explicit because the text is full of NUL bytes, and a plain C string would end at
// the first one. 12 units of 2 bytes make 24. The emoji U+1F600 takes two of these units, the
// surrogates D83D and DE00, stored low byte first as 3D D8 00 DE. Neither constant holds a
// byte-order mark; the tests put it in front.
const std::string kUnitsLE("<\0a\0>\0\xE9\0\x2D\x4E\x3D\xD8\x00\xDE<\0/\0a\0>\0\n\0", 24);
const std::string kUnitsBE("\0<\0a\0>\0\xE9\x4E\x2D\xD8\x3D\xDE\x00\0<\0/\0a\0>\0\n", 24);

// One file and the state expected after loading it. Saving that state must give back the same
// bytes, so file serves both as input and as expected output.
struct RoundTrip {
  const char* name;
  std::string file;         // the bytes on disk
  std::string doc;          // the document after Load
  // 0 where the file has no mark, even if it declares an encoding.
  int byte_order_bits;      // the flags after Load
  std::string load_result;  // the result document after Load
};

// These rows concatenate the string constants above, so they must stay below them: objects in one
// source file are initialised in order of definition. The lengths count units of the encoding and
// leave out the mark. UTF-16 shows 12 units against 17 bytes of UTF-8; the GBK row grows from 49
// to 51 because two characters go from 2 bytes each to 3.
const RoundTrip kRoundTrips[] = {
    {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + kDocUTF8, kDocUTF8, BlMarkup::MDF_UTF8PREAMBLE,
     "<bom/><read encoding=\"UTF-8\" length=\"17\"/><converted_to encoding=\"UTF-8\" length=\"17\"/>"},
    {"UTF-16LE", "\xFF\xFE" + kUnitsLE, kDocUTF8, BlMarkup::MDF_UTF16LEFILE,
     "<bom/><read encoding=\"UTF-16LE\" length=\"12\"/><converted_to encoding=\"UTF-8\" length=\"17\"/>"},
    {"UTF-16BE", "\xFE\xFF" + kUnitsBE, kDocUTF8, BlMarkup::MDF_UTF16BEFILE,
     "<bom/><read encoding=\"UTF-16BE\" length=\"12\"/><endian_swap/>"
     "<converted_to encoding=\"UTF-8\" length=\"17\"/>"},
    {"declared GBK", "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<a>\xD6\xD0\xCE\xC4</a>\n",
     "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<a>\xE4\xB8\xAD\xE6\x96\x87</a>\n", 0,
     "<read encoding=\"GBK\" length=\"49\"/><converted_to encoding=\"UTF-8\" length=\"51\"/>"},
    {"declared ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xC3\xA9</a>", 0,
     "<read encoding=\"ISO-8859-1\" length=\"54\"/><converted_to encoding=\"UTF-8\" length=\"55\"/>"},
    {"UTF-8 without mark or declaration", kDocUTF8, kDocUTF8, 0,
     "<read encoding=\"UTF-8\" length=\"17\"/><converted_to encoding=\"UTF-8\" length=\"17\"/>"},
};

TEST(MarkupFile, LoadThenSaveReproducesTheFile) {
  zotest::TempDir dir;
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "in.xml", c.file);
    BlMarkup doc;
    ASSERT_TRUE(doc.Load(dir / "in.xml")) << doc.GetResult();
    EXPECT_EQ(doc.GetDoc(), c.doc);
    EXPECT_EQ(doc.GetDocFlags() & kByteOrderBits, c.byte_order_bits);
    EXPECT_EQ(doc.GetResult(), c.load_result);
    // Equal text alone does not show that the document was parsed; finding the root element does.
    ASSERT_TRUE(doc.FindElem("a"));

    // The same object is saved without touching its flags, so the mark and encoding of the output
    // can come only from what Load left in the flags and in the document's declaration.
    ASSERT_TRUE(doc.Save(dir / "out.xml")) << doc.GetResult();
    EXPECT_EQ(ReadFile(dir / "out.xml"), c.file);
    EXPECT_EQ(doc.GetDocFlags() & kByteOrderBits, c.byte_order_bits);
  }
}

// Compares whole result strings, so the order of the entries counts as well: bom comes first, and
// endian_swap stands between the conversion and the write. The write length is in units of the
// file's encoding without the mark, 12 for UTF-16 although 24 bytes of text are written.
TEST(MarkupFile, SaveResultEntries) {
  zotest::TempDir dir;
  const struct {
    int flags;
    std::string result;
  } cases[] = {
      {0, "<converted_from encoding=\"UTF-8\" length=\"17\"/><write encoding=\"UTF-8\" length=\"17\"/>"},
      {BlMarkup::MDF_UTF8PREAMBLE,
       "<bom/><converted_from encoding=\"UTF-8\" length=\"17\"/><write encoding=\"UTF-8\" length=\"17\"/>"},
      {BlMarkup::MDF_UTF16LEFILE,
       "<bom/><converted_from encoding=\"UTF-8\" length=\"17\"/><write encoding=\"UTF-16LE\" length=\"12\"/>"},
      {BlMarkup::MDF_UTF16BEFILE,
       "<bom/><converted_from encoding=\"UTF-8\" length=\"17\"/><endian_swap/>"
       "<write encoding=\"UTF-16BE\" length=\"12\"/>"},
  };
  for (const auto& c : cases) {
    BlMarkup doc;
    doc.SetDoc(kDocUTF8);
    // Here the flags are set by hand instead of by a Load, and they alone select the mark and the
    // encoding, since kDocUTF8 has no declaration.
    doc.SetDocFlags(c.flags);
    ASSERT_TRUE(doc.Save(dir / "out.xml"));
    EXPECT_EQ(doc.GetResult(), c.result) << "flags " << c.flags;
  }
}

// Text that is not what its file claims, and NUL bytes.
TEST(MarkupFile, LoadRepairsWhatItCan) {
  zotest::TempDir dir;
  // In each row Load must succeed although the text changes. A byte that cannot be converted
  // becomes one '?', so the GBK row stays at 44 bytes. NULs are dropped and counted in units: the
  // two zero bytes in the UTF-16 row are one NUL, while the 8-bit row has two.
  const struct {
    const char* name;
    std::string file;
    std::string doc;
    const char* entry;  // an entry the result must hold
  } cases[] = {
      {"invalid UTF-8", "<a>x\xFFy</a>", "<a>x?y</a>", "<read encoding=\"UTF-8\" length=\"10\"/>"},
      {"NUL bytes", std::string("<a>x\0y\0</a>", 11), "<a>xy</a>", "<nulls_removed count=\"2\"/>"},
      {"NUL units in UTF-16", std::string("\xFF\xFE<\0a\0\0\0/\0>\0", 12), "<a/>", "<nulls_removed count=\"1\"/>"},
      {"unconvertible GBK bytes", "<?xml version=\"1.0\" encoding=\"GBK\"?><a>\xFF</a>",
       "<?xml version=\"1.0\" encoding=\"GBK\"?><a>?</a>", "<converted_to encoding=\"UTF-8\" length=\"44\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "in.xml", c.file);
    BlMarkup doc;
    EXPECT_TRUE(doc.Load(dir / "in.xml")) << doc.GetResult();
    EXPECT_EQ(doc.GetDoc(), c.doc);
    // Searches for one entry only, because the result holds others around it.
    EXPECT_NE(doc.GetResult().find(c.entry), std::string::npos) << doc.GetResult();
  }
}

// The declaration is looked for in the first KiB only, read as a text of its own.
TEST(MarkupFile, DeclarationBeyondTheFirstKibIsNotRead) {
  zotest::TempDir dir;
  // The text before the padding is 47 bytes, so the encoding name itself lies within the first
  // 1024 bytes, but the closing "?>" ends only at byte 1050. A declaration cut off like this must
  // not count.
  std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" pad=\"" + std::string(1000, 'x') + "\"?>";
  WriteFile(dir / "in.xml", declaration + "<a>caf\xC3\xA9</a>");
  BlMarkup doc;
  ASSERT_TRUE(doc.Load(dir / "in.xml")) << doc.GetResult();
  // rfind with position 0 can match only at the start, so this is a prefix test. Had ISO-8859-1
  // been applied, the two bytes of é would have been converted as two separate characters and the
  // data below would differ.
  EXPECT_EQ(doc.GetResult().rfind("<read encoding=\"UTF-8\"", 0), 0u) << doc.GetResult();
  ASSERT_TRUE(doc.FindElem("a"));
  EXPECT_EQ(doc.GetData(), "caf\xC3\xA9");
}

TEST(MarkupFile, LoadFailures) {
  zotest::TempDir dir;
  WriteFile(dir / "empty.xml", "");
  WriteFile(dir / "bom-only.xml", "\xEF\xBB\xBF");
  WriteFile(dir / "utf16-declared.xml", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>");
  WriteFile(dir / "utf32-declared.xml", "<?xml version=\"1.0\" encoding=\"UTF-32\"?><a/>");
  ASSERT_EQ(truncate((dir / "big.xml").c_str(), 0), -1);  // does not exist yet
  {
    // truncate does not create a file, so the stream does; the inner scope closes it before it is
    // resized.
    std::ofstream big(dir / "big.xml");
  }
  // The size is 2^31, one more than the largest signed 32-bit value, 2147483647.
  ASSERT_EQ(truncate((dir / "big.xml").c_str(), 2147483648LL), 0);  // sparse, 2 GiB
  // The messages and numbers are those of Linux errno values as glibc words them. The empty name
  // makes the path the directory itself. A file with no text also fails to load, but with a read
  // entry of length 0 instead of a file_error; the encoding is named only if a mark revealed it.
  const struct {
    const char* file;
    std::string result;
  } cases[] = {
      {"missing.xml", "<file_error msg=\"No such file or directory\" n=\"2\"/>"},
      {"", "<file_error msg=\"Is a directory\" n=\"21\"/>"},
      {"empty.xml", "<read encoding=\"\" length=\"0\"/>"},
      {"bom-only.xml", "<bom/><read encoding=\"UTF-8\" length=\"0\"/>"},
      {"big.xml", "<file_error msg=\"File too large\" n=\"27\"/>"},
      // A byte file cannot hold 16- or 32-bit units: refused instead of read past its end.
      {"utf16-declared.xml", "<file_error msg=\"Invalid or incomplete multibyte or wide character\" n=\"84\"/>"},
      {"utf32-declared.xml", "<file_error msg=\"Invalid or incomplete multibyte or wide character\" n=\"84\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Starts from a parsed document with elements, so that anything a failed Load leaves behind
    // shows up in the checks below.
    BlMarkup doc("<old><b/></old>");
    EXPECT_FALSE(doc.Load(dir / c.file));
    EXPECT_EQ(doc.GetResult(), c.result);
    // What is left is an empty, parsed document, not the old index over new text.
    EXPECT_EQ(doc.GetDoc(), "");
    // Without a name any element would match, so a surviving index of the old document would be
    // noticed.
    EXPECT_FALSE(doc.FindElem());
  }
  EXPECT_FALSE(Exists(dir / "missing.xml"));  // a read never creates its file
}

// Byte-order bits come from the file; other flags stay as the document had them.
TEST(MarkupFile, LoadReplacesOnlyTheByteOrderBits) {
  zotest::TempDir dir;
  WriteFile(dir / "le.xml", "\xFF\xFE" + kUnitsLE);
  // Start and end tag differ in case, so this loads only if MDF_IGNORECASE survived the previous
  // Load and is in force while parsing. Having no mark, the file must also clear the UTF-16LE bit.
  WriteFile(dir / "plain.xml", "<A></a>");
  BlMarkup doc(BlMarkup::MDF_IGNORECASE | BlMarkup::MDF_UTF8PREAMBLE);
  ASSERT_TRUE(doc.Load(dir / "le.xml"));
  EXPECT_EQ(doc.GetDocFlags(), BlMarkup::MDF_IGNORECASE | BlMarkup::MDF_UTF16LEFILE);
  ASSERT_TRUE(doc.Load(dir / "plain.xml")) << "names compare without case";
  EXPECT_EQ(doc.GetDocFlags(), BlMarkup::MDF_IGNORECASE);
}

// A saved file ends up with mode 0640 whether it is new or existed with tighter or looser
// permissions.
TEST(MarkupFile, SaveModeAndTruncation) {
  zotest::TempDir dir;
  BlMarkup doc("<a/>");
  ASSERT_TRUE(doc.Save(dir / "new.xml"));
  EXPECT_EQ(ModeOf(dir / "new.xml"), 0640u);
  for (mode_t mode : {0600u, 0644u, 0666u, 0400u}) {
    // 5000 bytes are far more than the 4 of the new document, so a file that was overwritten but
    // not truncated would still end in x's.
    WriteFile(dir / "old.xml", std::string(5000, 'x'));
    ASSERT_EQ(chmod((dir / "old.xml").c_str(), mode), 0);
    ASSERT_TRUE(doc.Save(dir / "old.xml")) << std::oct << mode;  // root writes a read-only file too
    EXPECT_EQ(ReadFile(dir / "old.xml"), "<a/>");
    EXPECT_EQ(ModeOf(dir / "old.xml"), 0640u) << std::oct << mode;
  }
}

TEST(MarkupFile, SaveFailuresTouchNothing) {
  zotest::TempDir dir;
  // mkdir applies the umask, so the 0755 expected at the end needs a umask that leaves these bits
  // alone, such as 022.
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  WriteFile(dir / "keep.xml", "kept");
  // 0600 differs from the 0640 that a successful Save sets, so a mode changed before the failure
  // would be visible.
  ASSERT_EQ(chmod((dir / "keep.xml").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string doc;
    std::string path;
    std::string result;
  } cases[] = {
      {"missing directory", "<a/>", dir / "none/out.xml", "<file_error msg=\"No such file or directory\" n=\"2\"/>"},
      {"a directory", "<a/>", dir / "sub", "<file_error msg=\"Is a directory\" n=\"21\"/>"},
      {"declares UTF-16 without a mark", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", dir / "keep.xml",
       "<file_error msg=\"Invalid or incomplete multibyte or wide character\" n=\"84\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlMarkup doc(c.doc);
    EXPECT_FALSE(doc.Save(c.path));
    EXPECT_EQ(doc.GetResult(), c.result);
  }
  EXPECT_FALSE(Exists(dir / "none"));
  EXPECT_EQ(ModeOf(dir / "sub"), 0755u);
  // The refused UTF-16 document was aimed at this existing file. For the content to survive, the
  // refusal has to come before the file is truncated.
  EXPECT_EQ(ReadFile(dir / "keep.xml"), "kept");
  EXPECT_EQ(ModeOf(dir / "keep.xml"), 0600u);
}

// Bytes the file system cannot take make Save fail, also when they were only buffered.
TEST(MarkupFile, SaveToAFullFileSystemFails) {
  // The lambda reports through its return value: an empty string is success, anything else says
  // what went wrong and appears in the final comparison.
  std::string outcome = zotest::InMountNamespace([]() -> std::string {
    zotest::TempDir dir;
    if (!zotest::MountTmpfs(dir.path(), "size=4k")) return "mount failed";
    {
      // Writing 64 KiB into a 4 KiB file system uses up its space; that the stream itself fails
      // does not matter here. The scope closes it, so its buffer is flushed before Save runs.
      std::ofstream fill(dir / "fill", std::ios::binary);
      fill << std::string(64 * 1024, 'x');
    }
    // Just 12 bytes, few enough to sit in a write buffer, so the error may appear only when that
    // buffer is flushed or the file is closed.
    BlMarkup doc("<a>small</a>");
    bool saved = doc.Save(dir / "out.xml");
    // Unmounted before the outcome is examined, so each return below leaves the directory free for
    // TempDir to clean up. The result is held by doc and remains readable.
    umount(dir.path().c_str());
    if (saved) return "saved to a full file system: " + doc.GetResult();
    if (doc.GetResult().find("<file_error msg=\"No space left on device\" n=\"28\"/>") == std::string::npos)
      return "result: " + doc.GetResult();
    return "";
  });
  EXPECT_EQ(outcome, "");
}

// No Load comes first and no flags are set, so the declaration in the text is what selects the
// output encoding. The text in memory is UTF-8 throughout, whatever it declares: é is C3 A9 there
// and the single byte E9 in the ISO-8859-1 file.
TEST(MarkupFile, SaveWritesTheDeclaredEncoding) {
  zotest::TempDir dir;
  const struct {
    std::string doc;
    std::string file;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xC3\xA9</a>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>"},
      {"<?xml version=\"1.0\" encoding=\"gb2312\"?><a>\xE4\xB8\xAD</a>",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><a>\xD6\xD0</a>"},
      // An encoding the converter does not know: the UTF-8 bytes as they are.
      {"<?xml version=\"1.0\" encoding=\"x-none\"?><a>\xC3\xA9</a>",
       "<?xml version=\"1.0\" encoding=\"x-none\"?><a>\xC3\xA9</a>"},
  };
  for (const auto& c : cases) {
    BlMarkup doc(c.doc);
    ASSERT_TRUE(doc.Save(dir / "out.xml")) << doc.GetResult();
    EXPECT_EQ(ReadFile(dir / "out.xml"), c.file);
  }
}

// ---------------------------------------------------------------- static forms

TEST(MarkupTextFile, StreamModeFlagsAreRefused) {
  zotest::TempDir dir;
  WriteFile(dir / "keep.xml", "<a/>");
  const std::string invalid = "<file_error msg=\"Invalid argument\" n=\"22\"/>";
  for (int flags : {static_cast<int>(BlMarkup::MDF_WRITEFILE), static_cast<int>(BlMarkup::MDF_APPENDFILE)}) {
    // The text starts non-empty to show that a refused read clears it.
    std::string text = "x", result;
    // A copy, because the function takes the flags by pointer and may write to them.
    int doc_flags = flags;
    EXPECT_FALSE(BlMarkup::ReadTextFile(dir / "keep.xml", text, &result, &doc_flags));
    EXPECT_EQ(result, invalid);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ReadFile(dir / "keep.xml"), "<a/>");  // a read never truncates
    // Repeats the read on a path that does not exist, this time without a result string, which is
    // optional.
    EXPECT_FALSE(BlMarkup::ReadTextFile(dir / "created.xml", text, nullptr, &doc_flags));
  }
  std::string result;
  int doc_flags = BlMarkup::MDF_READFILE;
  EXPECT_FALSE(BlMarkup::WriteTextFile(dir / "created.xml", "<a/>", &result, &doc_flags));
  EXPECT_EQ(result, invalid);
  // Covers the refused reads in the loop as well as the refused write: none of them may create the
  // file.
  EXPECT_FALSE(Exists(dir / "created.xml"));
}

TEST(MarkupTextFile, EncodingAskedForOrReported) {
  zotest::TempDir dir;
  WriteFile(dir / "latin1.xml", "<a>caf\xE9</a>");
  WriteFile(dir / "gbk.xml", "<?xml version=\"1.0\" encoding=\"GBK\"?><a/>");
  WriteFile(dir / "le.xml", "\xFF\xFE" + kUnitsLE);
  const struct {
    const char* file;
    std::string asked;  // "" asks to be told
    std::string text;   // without the declaration of gbk.xml
    std::string reported;
  } cases[] = {
      {"latin1.xml", "ISO-8859-1", "<a>caf\xC3\xA9</a>", "ISO-8859-1"},
      {"latin1.xml", "", "<a>caf?</a>", "UTF-8"},
      {"gbk.xml", "", "<a/>", "GBK"},
      {"le.xml", "ISO-8859-1", kDocUTF8, "UTF-16LE"},  // a UTF-16 file keeps its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " asked '" + c.asked + "'");
    std::string text, encoding = c.asked;
    ASSERT_TRUE(BlMarkup::ReadTextFile(dir / c.file, text, nullptr, nullptr, &encoding));
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(encoding, c.reported);
  }

  // The text has no declaration, so the requested encoding alone makes é a single byte.
  std::string encoding = "ISO-8859-1";
  ASSERT_TRUE(BlMarkup::WriteTextFile(dir / "out.xml", "<a>caf\xC3\xA9</a>", nullptr, nullptr, &encoding));
  EXPECT_EQ(ReadFile(dir / "out.xml"), "<a>caf\xE9</a>");
  // With the request emptied, the flag selects the encoding and the call fills in its name.
  encoding.clear();
  int flags = BlMarkup::MDF_UTF16LEFILE;
  ASSERT_TRUE(BlMarkup::WriteTextFile(dir / "out.xml", kDocUTF8, nullptr, &flags, &encoding));
  EXPECT_EQ(encoding, "UTF-16LE");
  EXPECT_EQ(flags, BlMarkup::MDF_UTF16LEFILE);
  EXPECT_EQ(ReadFile(dir / "out.xml"), "\xFF\xFE" + kUnitsLE);
}

// Appending adds the document after what the file holds, with no second mark.
TEST(MarkupTextFile, AppendWritesNoSecondMark) {
  zotest::TempDir dir;
  int flags = BlMarkup::MDF_UTF8PREAMBLE | BlMarkup::MDF_APPENDFILE;
  ASSERT_TRUE(BlMarkup::WriteTextFile(dir / "log.xml", "<a/>", nullptr, &flags));
  // The call removes the append bit from the caller's flags and keeps the mark bit, so the bit has
  // to be set again before each further append.
  EXPECT_EQ(flags, BlMarkup::MDF_UTF8PREAMBLE);
  flags |= BlMarkup::MDF_APPENDFILE;
  ASSERT_TRUE(BlMarkup::WriteTextFile(dir / "log.xml", "<b/>", nullptr, &flags));
  // The mark appears once, from the first call, which found no file and created it. The second
  // call carried the same mark flag but added only its 4 bytes of text.
  EXPECT_EQ(ReadFile(dir / "log.xml"), "\xEF\xBB\xBF<a/><b/>");
  EXPECT_EQ(ModeOf(dir / "log.xml"), 0640u);
}

}  // namespace
