// The mark of the point a VM is made of: written once whatever marks a text brings, and
// the files a definition names, which a repeated request compares with the mark.
#include "d3odiv_agent_op_restored_mark.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds small domain definitions as strings and checks two functions on them:
// D3ODivMarkRestoredFrom, which edits the XML it is handed, and D3ODivDefinedVolumes, which fills
// a vector from it. The mark is compared as raw text, so its attribute order, double quotes and zo
// prefix are all pinned here. The forged marks share this namespace with the expected one,
// whatever prefix they use.
const std::string kNs = "http://d3odiv.zo/xmlns/restored-from/1";

// Moves on one character after a match, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RestoredMark, OneMarkOfTheRequestsPointWhateverTheTextCarries) {
  // Ends the element itself, so a case supplies just the opening tag and its prefix. A forged mark
  // left in place would add a second "root=".
  const std::string claim = " root='/forged' uuid='f' timestamp='1'/>";
  struct Case {
    const char* what;
    std::string declared;  // on the domain element
    std::string metadata;
  } const kCases[] = {
      {"none", "", ""},
      {"declared on the element", "", "<metadata><zo:point xmlns:zo='" + kNs + "'" + claim +
                                          "</metadata>"},
      {"declared on metadata", "", "<metadata xmlns:q='" + kNs + "'><q:point" + claim +
                                       "</metadata>"},
      {"declared on the domain", "xmlns:x='" + kNs + "'", "<metadata><x:point" + claim +
                                                             "</metadata>"},
      {"default namespace", "", "<metadata xmlns='" + kNs + "'><point" + claim + "</metadata>"},
  };
  D3ODivMountRequest request;
  request.root = "/exp";
  request.uuid = "u";
  request.timestamp = "t";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string xml = "<domain type='kvm' " + c.declared + "><name>a</name><uuid>v</uuid>" +
                      c.metadata + "<memory>1</memory></domain>";
    ASSERT_TRUE(D3ODivMarkRestoredFrom(xml, request, "1:2:0:3:4.5:6.7"));
    // Searches for the attribute without an element name, so a leftover mark is caught under any
    // prefix.
    EXPECT_EQ(Count(xml, "root="), 1u) << xml;
    EXPECT_EQ(Count(xml, "/forged"), 0u) << xml;
    EXPECT_NE(xml.find("<zo:point xmlns:zo=\"" + kNs + "\" root=\"/exp\" uuid=\"u\" "
                       "timestamp=\"t\" volumes=\"1:2:0:3:4.5:6.7\"/>"),
              std::string::npos)
        << xml;
  }
  // A request that starts its VM says so: its repeat finds that VM started.
  request.power_on = true;
  std::string started =
      "<domain type='kvm'><name>a</name><uuid>v</uuid><memory>1</memory></domain>";
  ASSERT_TRUE(D3ODivMarkRestoredFrom(started, request));
  // With no third argument, start follows timestamp directly, with no volumes attribute between
  // them.
  EXPECT_NE(started.find("root=\"/exp\" uuid=\"u\" timestamp=\"t\" start=\"1\"/>"),
            std::string::npos)
      << started;
  std::string no_domain = "<vm><uuid>v</uuid></vm>";
  EXPECT_FALSE(D3ODivMarkRestoredFrom(no_domain, request));
}

TEST(RestoredMark, TheFilesADefinitionNamesDiskByDisk) {
  // Each backing file is nested inside the one above it, and the empty backingStore ends the
  // chain.
  const std::string chain =
      "<disk type='file' device='disk'><source file='/e/top'/>"
      "<backingStore type='file'><format type='qcow2'/><source file='/e/mid'/>"
      "<backingStore type='file'><format type='qcow2'/><source file='/e/base'/><backingStore/>"
      "</backingStore></backingStore><target dev='vda'/></disk>";
  // Names its source by dev instead of file; the path is expected either way.
  const std::string alone = "<disk device='disk'><source dev='/dev/sdz1'/><backingStore/></disk>";
  const std::string cdrom = "<disk device='cdrom'><target dev='hdc'/></disk>";
  std::vector<D3ODivRestoredVolume> volumes;
  // The cdrom stands between the two disks, so skipping it must still leave the second disk at
  // index 1.
  ASSERT_TRUE(D3ODivDefinedVolumes(
      "<domain><devices>" + chain + cdrom + alone + "</devices></domain>", &volumes));
  // Stops the test here on a wrong size, since the indexing below would run past the end.
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].path, "/e/top");
  ASSERT_EQ(volumes[0].backing.size(), 2u);
  EXPECT_EQ(volumes[0].backing[0].path, "/e/mid");
  EXPECT_EQ(volumes[0].backing[1].path, "/e/base");
  EXPECT_EQ(volumes[1].path, "/dev/sdz1");
  EXPECT_TRUE(volumes[1].backing.empty());
  // A disk that names no file (a network disk) is none the mark can be compared with.
  volumes.clear();
  EXPECT_FALSE(D3ODivDefinedVolumes(
      "<domain><devices><disk type='network' device='disk'><source protocol='nbd' "
      "name='x'/></disk></devices></domain>", &volumes));
}

}  // namespace
