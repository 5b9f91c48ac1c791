// The inventory of what other domains use: definitions given by a fake libvirt, files
// real (links, directories, qcow2 chains made with qemu-img), asked by other names.
#include "d3odiv_agent_op_host_inventory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bl_function.h"
#include "zo_test_support.h"

namespace {

class FakeHost : public D3ODivInventoryHost {
 public:
  bool OtherDomainXmls(const std::string&, std::vector<std::string>* xmls) override {
    *xmls = definitions;
    return listed;
  }
  bool VolumePath(const std::string& pool, const std::string& volume, std::string* path,
                  std::string* why) override {
    auto it = volumes.find(pool + "/" + volume);
    if (it == volumes.end()) {
      *why = "pool " + pool + " is not active";
      return false;
    }
    *path = it->second;
    return true;
  }

  std::vector<std::string> definitions;
  std::map<std::string, std::string> volumes;  // "pool/volume" -> path
  bool listed = true;
};

std::string Domain(const std::string& name, const std::string& body) {
  return "<domain type='kvm'><name>" + name + "</name>" + body + "</domain>";
}

// A domain whose disks are the files paths, each of format type.
std::string FileDisks(const std::string& name, const std::string& type,
                      const std::vector<std::string>& paths) {
  std::string disks;
  for (const std::string& path : paths) {
    disks += "<disk type='file' device='disk'><driver type='" + type + "'/><source file='" +
             path + "'/></disk>";
  }
  return Domain(name, "<devices>" + disks + "</devices>");
}

bool RunOk(const std::vector<std::string>& argv) {
  std::string out;
  const bool ok = bl::BlFunction::ExeArgvOk(argv, &out);
  if (!ok) ADD_FAILURE() << bl::BlFunction::JoinArgv(argv) << ": " << out;
  return ok;
}

class HostInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    for (const char* name : {"kernel", "initrd", "nvram", "disk.img", "pmem", "serial.log",
                             "vol.qcow2", "free.img", "notes.img"}) {
      ASSERT_TRUE(zotest::WriteFile(dir_ / name, "x"));
    }
    ASSERT_EQ(mkdir((dir_ / "shared").c_str(), 0755), 0);
    ASSERT_TRUE(zotest::WriteFile(dir_ / "shared/inside", "x"));
    // Another name of the same directory.
    ASSERT_EQ(symlink(dir_.path().c_str(), (dir_ / "link").c_str()), 0);
  }

  zotest::TempDir dir_{"zo-gt-inventory"};
  FakeHost host_;
};

TEST_F(HostInventoryTest, EveryElementNamingAHostFileIsThatDomainsWhateverTheName) {
  const std::string d = dir_.path();
  host_.volumes["pb/vol.qcow2"] = d + "/vol.qcow2";
  host_.volumes["net/img"] = "";  // a pool of network storage: no host file
  host_.definitions = {
      Domain("boot", "<os><kernel>" + d + "/kernel</kernel><initrd>" + d +
                         "/initrd</initrd><nvram>" + d + "/nvram</nvram></os>"),
      Domain("devs", "<devices><disk type='volume' device='disk'><driver type='raw'/>"
                     "<source pool='pb' volume='vol.qcow2'/></disk>"
                     "<disk type='volume' device='disk'><driver type='raw'/>"
                     "<source pool='net' volume='img'/></disk>"
                     "<disk type='file' device='cdrom'><source file='" + d + "/link/disk.img'/>"
                     "</disk><memory model='nvdimm'><source><path>" + d + "/pmem</path></source>"
                     "</memory><serial type='file'><source path='" + d + "/serial.log'/></serial>"
                     "<filesystem type='mount'><source dir='" + d + "/shared'/></filesystem>"
                     "</devices><metadata><note file='" + d + "/notes.img'/></metadata>"),
  };
  D3ODivHostInventory inventory(host_, "own");
  EXPECT_TRUE(inventory.Complete());
  // (asked as, whose)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {d + "/kernel", "boot"},         {d + "/link/initrd", "boot"},
      {d + "/nvram", "boot"},          {d + "/vol.qcow2", "devs"},
      {d + "/disk.img", "devs"},       {d + "/link/pmem", "devs"},
      {d + "/serial.log", "devs"},     {d + "/link/shared/inside", "devs"},
      {d + "/free.img", ""},           {d + "/notes.img", ""},
      {d + "/no-such-file", ""},
  };
  for (const auto& c : cases) {
    std::string domain;
    const D3ODivHostInventory::Use use = inventory.Whose(c.first, &domain);
    EXPECT_EQ(use, c.second.empty() ? D3ODivHostInventory::kFree : D3ODivHostInventory::kOthers)
        << c.first;
    EXPECT_EQ(domain, c.second) << c.first;
  }
}

TEST_F(HostInventoryTest, AFileOthersOnlyBootFromIsFreeToBootFromAndStillTheirsToWrite) {
  // "boot" boots from kernel and initrd; "disk" also has the initrd as a cdrom; the
  // nvram that "boot" names is its own to write.
  const std::string d = dir_.path();
  host_.definitions = {
      Domain("boot", "<os><kernel>" + d + "/link/kernel</kernel><initrd>" + d +
                         "/initrd</initrd><nvram>" + d + "/nvram</nvram></os>"),
      Domain("disk", "<devices><disk type='file' device='cdrom'><source file='" + d +
                         "/initrd'/></disk></devices>"),
  };
  D3ODivHostInventory inventory(host_, "own");
  ASSERT_TRUE(inventory.Complete());
  // (asked as, whose to write, whose to boot from)
  const struct {
    std::string path, write, boot;
  } cases[] = {
      {d + "/kernel", "boot", ""},
      {d + "/initrd", "disk", "disk"},
      {d + "/link/nvram", "boot", "boot"},
      {d + "/free.img", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string write, boot;
    EXPECT_EQ(inventory.Whose(c.path, &write) == D3ODivHostInventory::kFree, c.write.empty());
    EXPECT_EQ(inventory.WhoseBootFile(c.path, &boot) == D3ODivHostInventory::kFree,
              c.boot.empty());
    EXPECT_EQ(write, c.write);
    EXPECT_EQ(boot, c.boot);
  }
}

TEST_F(HostInventoryTest, ABaseOnlyAShutOffDomainsHeaderNamesIsThatDomains) {
  const std::string base = dir_ / "base.raw", top = dir_ / "top.qcow2";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "raw", base, "1M"}));
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", dir_ / "link/base.raw", "-F",
                   "raw", top}));
  host_.definitions = {Domain("off", "<devices><disk type='file' device='disk'>"
                                     "<driver type='qcow2'/><source file='" + top +
                                     "'/></disk></devices>")};
  D3ODivHostInventory inventory(host_, "own");
  std::string domain;
  EXPECT_EQ(inventory.Whose(base, &domain), D3ODivHostInventory::kOthers);
  EXPECT_EQ(domain, "off");
  EXPECT_EQ(inventory.Whose(dir_ / "free.img"), D3ODivHostInventory::kFree);
}

TEST_F(HostInventoryTest, ANameAnotherDomainGivesAFileNotThereIsThatDomains) {
  // Named through the link to the directory, and through a link that leads nowhere yet.
  const std::string d = dir_.path();
  ASSERT_EQ(symlink((d + "/aimed.img").c_str(), (d + "/dangling").c_str()), 0);
  host_.definitions = {FileDisks("m", "raw", {d + "/link/later.img", d + "/dangling"})};
  D3ODivHostInventory inventory(host_, "own");
  ASSERT_TRUE(inventory.Complete());
  // (asked as, made before asked, whose)
  const struct {
    std::string path;
    bool made;
    const char* domain;
  } cases[] = {
      {d + "/later.img", false, "m"},   {d + "/link/aimed.img", false, "m"},
      {d + "/later.img", true, "m"},    {d + "/other.img", false, ""},
      {d + "/later.img.zo-rcv", false, ""},
  };
  for (const auto& c : cases) {
    if (c.made) {
      ASSERT_TRUE(zotest::WriteFile(c.path, "x"));
    }
    std::string domain;
    EXPECT_EQ(inventory.Whose(c.path, &domain),
              *c.domain ? D3ODivHostInventory::kOthers : D3ODivHostInventory::kFree)
        << c.path;
    EXPECT_EQ(domain, c.domain) << c.path;
  }
}

TEST_F(HostInventoryTest, WhatCannotBeResolvedLeavesNothingFree) {
  const std::string d = dir_.path();
  const std::string volume = Domain("v", "<devices><disk type='volume' device='disk'>"
                                         "<driver type='raw'/><source pool='gone' volume='x'/>"
                                         "</disk></devices>");
  // A qcow2 of version 99: its magic says qcow2, its header is one the reader refuses.
  std::string header("QFI\xfb\0\0\0\x63", 8);
  header.resize(512, '\0');
  ASSERT_TRUE(zotest::WriteFile(dir_ / "refused.qcow2", header));
  const std::string refused = FileDisks("r", "qcow2", {d + "/refused.qcow2"});
  const std::string unmade = FileDisks("u", "qcow2", {d + "/disk.img"});
  // (definitions, listed, definitions read): a header the reader refuses, an image no
  // header tells yet (disk.img is no qcow2, as one still being made), a volume of an
  // inactive pool, a definition that does not parse, domains that cannot be listed.
  const struct {
    const char* name;
    std::vector<std::string> definitions;
    bool listed;
    bool read;
  } cases[] = {
      {"unreadable chain", {refused}, true, true},
      {"image not made yet", {unmade}, true, true},
      {"inactive pool", {volume}, true, true},
      {"no domain document", {"<vm/>"}, true, false},
      {"not listed", {}, false, false},
  };
  for (const auto& c : cases) {
    host_.definitions = c.definitions;
    host_.listed = c.listed;
    D3ODivHostInventory inventory(host_, "own");
    EXPECT_FALSE(inventory.Complete()) << c.name;
    EXPECT_EQ(inventory.DefinitionsRead(), c.read) << c.name;
    EXPECT_EQ(inventory.Whose(d + "/free.img"), D3ODivHostInventory::kUnknown) << c.name;
  }
  // What is known stays another's.
  host_.definitions = {refused};
  host_.listed = true;
  D3ODivHostInventory inventory(host_, "own");
  EXPECT_EQ(inventory.Whose(d + "/refused.qcow2"), D3ODivHostInventory::kOthers);
}

}  // namespace
