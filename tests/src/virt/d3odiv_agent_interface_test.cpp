// Connection and domain operations against the host's real libvirtd, on small
// throw-away type='qemu' domains without disks.
#include "d3odiv_agent_interface.h"

#include <gtest/gtest.h>
#include <libvirt/libvirt.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zo_libvirt_test_support.h"
#include "zo_test_support.h"

namespace {

using zotest::NewUuid;

// The test's own connection, to set up and inspect what the interface does.
class LibvirtProbe {
 public:
  LibvirtProbe() : conn_(virConnectOpen("qemu:///system")) {}
  ~LibvirtProbe() {
    if (conn_ != nullptr) D3ODivCloseConnection(conn_);
  }
  virConnectPtr get() const { return conn_; }

 private:
  virConnectPtr conn_;
};

// A domain defined for one test and destroyed and undefined after it.
class ThrowawayDomain {
 public:
  explicit ThrowawayDomain(virConnectPtr conn)
      : conn_(conn), name_(zotest::UniqueName("zo-gt-")), uuid_(NewUuid()) {}
  ~ThrowawayDomain() { zotest::RemoveDomain(conn_, uuid_); }
  std::string Xml() const { return zotest::DomainXml(name_, uuid_); }
  bool Define() {
    D3ODivVirDomain dom(virDomainDefineXML(conn_, Xml().c_str()));
    return static_cast<bool>(dom);
  }
  bool Start() { return virDomainCreate(Lookup().get()) == 0; }
  bool Suspend() { return virDomainSuspend(Lookup().get()) == 0; }
  D3ODivVirDomain Lookup() const {
    return D3ODivVirDomain(virDomainLookupByUUIDString(conn_, uuid_.c_str()));
  }
  int State() const {
    int state = -1, reason = 0;
    D3ODivVirDomain dom = Lookup();
    if (!dom || virDomainGetState(dom.get(), &state, &reason, 0) != 0) return -1;
    return state;
  }
  unsigned int Id() const { return virDomainGetID(Lookup().get()); }
  const std::string& name() const { return name_; }
  const std::string& uuid() const { return uuid_; }

 private:
  virConnectPtr conn_;
  std::string name_;
  std::string uuid_;
};

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (probe_.get() == nullptr || intf_.Init() != 0) ZO_END_TEST_WITHOUT_LIBVIRT();
  }

  LibvirtProbe probe_;
  R3IDizOreriInterface intf_;
};

TEST_F(InterfaceTest, CreateVmDefinesWithoutStarting) {
  ThrowawayDomain dom(probe_.get());
  ASSERT_TRUE(intf_.CreateVm(dom.Xml()));
  EXPECT_EQ(dom.State(), VIR_DOMAIN_SHUTOFF);
}

TEST_F(InterfaceTest, CreateVmRefusesBadDefinitions) {
  const std::string kBad[] = {
      "",
      "not xml at all",
      "<domain type='qemu'><name>zo-gt-no-memory</name></domain>",
      "<domain type='no-such-hypervisor'><name>x</name><memory>1024</memory></domain>",
  };
  for (const std::string& xml : kBad) {
    EXPECT_FALSE(intf_.CreateVm(xml)) << xml;
  }
}

TEST_F(InterfaceTest, UndefineFailureLogsTheFixedTextThenLibvirtsReason) {
  // A transient domain is gone once stopped: its undefine must fail.
  ThrowawayDomain dom(probe_.get());
  D3ODivVirDomain running(virDomainCreateXML(probe_.get(), dom.Xml().c_str(), 0));
  ASSERT_TRUE(static_cast<bool>(running));
  ::testing::internal::CaptureStderr();
  const bool deleted = intf_.DeleteVm(dom.uuid(), nullptr);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(deleted);
  const std::string text =
      "|DeleteVm:||delete vm failed and virDomainUndefine API error, vm_uuid = " + dom.uuid() +
      "\n";
  const size_t at = out.find(text);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("|DeleteVm:||libvirt: Domain not found", at), std::string::npos) << out;
}

TEST_F(InterfaceTest, CheckSameNameTellsWhetherTheNameIsTaken) {
  ThrowawayDomain dom(probe_.get());
  ASSERT_TRUE(dom.Define());
  EXPECT_TRUE(intf_.CheckSameName(dom.name()));
  EXPECT_FALSE(intf_.CheckSameName(dom.name() + "-free"));
  EXPECT_FALSE(intf_.CheckSameName(""));
}

TEST_F(InterfaceTest, RebootVmRefusesWhatItCannotStart) {
  EXPECT_FALSE(intf_.RebootVm(""));
  EXPECT_FALSE(intf_.RebootVm(NewUuid()));
  EXPECT_FALSE(intf_.RebootVm("not-a-uuid"));
}

TEST_F(InterfaceTest, RebootVmStartsAShutOffDomain) {
  ThrowawayDomain dom(probe_.get());
  ASSERT_TRUE(dom.Define());
  EXPECT_TRUE(intf_.RebootVm(dom.uuid()));
  EXPECT_EQ(dom.State(), VIR_DOMAIN_RUNNING);
}

TEST_F(InterfaceTest, RebootVmRestartsARunningDomain) {
  ThrowawayDomain dom(probe_.get());
  ASSERT_TRUE(dom.Define());
  ASSERT_TRUE(dom.Start());
  const unsigned int first_id = dom.Id();
  EXPECT_TRUE(intf_.RebootVm(dom.uuid()));
  EXPECT_EQ(dom.State(), VIR_DOMAIN_RUNNING);
  // A new run of the domain gets a new id: it was stopped and started, not left alone.
  EXPECT_NE(dom.Id(), first_id);
}

TEST_F(InterfaceTest, RebootVmLeavesAPausedDomainAndFails) {
  ThrowawayDomain dom(probe_.get());
  ASSERT_TRUE(dom.Define());
  ASSERT_TRUE(dom.Start());
  ASSERT_TRUE(dom.Suspend());
  EXPECT_FALSE(intf_.RebootVm(dom.uuid()));
  EXPECT_EQ(dom.State(), VIR_DOMAIN_PAUSED);
}

TEST_F(InterfaceTest, RunVmBringsADomainToRunWithoutRestartingIt) {
  ThrowawayDomain dom(probe_.get());
  ASSERT_TRUE(dom.Define());
  ASSERT_TRUE(intf_.RunVm(dom.uuid()));  // shut off: started
  ASSERT_EQ(dom.State(), VIR_DOMAIN_RUNNING);
  const unsigned int id = dom.Id();
  ASSERT_TRUE(dom.Suspend());
  EXPECT_TRUE(intf_.RunVm(dom.uuid()));  // paused: resumed
  EXPECT_TRUE(intf_.RunVm(dom.uuid()));  // running: left so
  EXPECT_EQ(dom.State(), VIR_DOMAIN_RUNNING);
  EXPECT_EQ(dom.Id(), id);
  EXPECT_FALSE(intf_.RunVm(NewUuid()));
}

TEST_F(InterfaceTest, DefaultVmConfigXmlIsADomainDefinition) {
  ThrowawayDomain dom(probe_.get());
  ASSERT_TRUE(dom.Define());
  std::string xml = "left over";
  ASSERT_TRUE(intf_.GetDefaultVmConfigXml(xml));
  EXPECT_EQ(xml.rfind("<domain type=", 0), 0u) << xml;
  EXPECT_NE(xml.find("</domain>"), std::string::npos);
}

TEST_F(InterfaceTest, ConnectionsOfManyObjectsCoexist) {
  ThrowawayDomain dom(probe_.get());
  ASSERT_TRUE(dom.Define());
  R3IDizOreriInterface second;
  ASSERT_EQ(second.Init(), 0);
  EXPECT_TRUE(intf_.CheckSameName(dom.name()));
  EXPECT_TRUE(second.CheckSameName(dom.name()));
}

// A busy host: other pools are made and removed while the agent lists what the host's
// storage uses (before a LUN is formatted). A pool that goes between its listing and
// the listing of its volumes uses nothing; the listing must not fail for it.
TEST_F(InterfaceTest, StoragePathsOfAHostWhosePoolsComeAndGo) {
  zotest::TempDir dir("zo_pool_churn");
  ASSERT_FALSE(dir.path().empty());
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread churn([&] {
    LibvirtProbe own;
    const std::string name = zotest::UniqueName("zo-gt-churn-");
    const std::string xml = "<pool type='dir'><name>" + name + "</name><target><path>" +
                            dir.path() + "</path></target></pool>";
    while (!stop) {
      virStoragePoolPtr pool = virStoragePoolCreateXML(own.get(), xml.c_str(), 0);
      if (pool == nullptr) continue;
      ++made;
      virStoragePoolDestroy(pool);
      virStoragePoolFree(pool);
    }
  });
  int failed = 0;
  for (int i = 0; i < 100 || made < 20; ++i) {
    std::vector<std::string> paths;
    if (!intf_.GetHostStoragePaths(paths)) ++failed;
  }
  stop = true;
  churn.join();
  EXPECT_GE(made, 20);
  EXPECT_EQ(failed, 0);
}

// An operator redefines another domain (undefine, then define again under the same
// UUID) while the agent reads what the other domains use: a domain gone between the
// listing and the read uses nothing, and one back by then is read as it is now. The
// reading must not fail for it.
TEST_F(InterfaceTest, OtherDomainsOfAHostWhoseDomainIsRedefined) {
  ThrowawayDomain churned(probe_.get());
  ASSERT_TRUE(churned.Define());
  std::atomic<bool> stop{false};
  std::atomic<int> redefined{0};
  std::thread churn([&] {
    LibvirtProbe own;
    while (!stop) {
      D3ODivVirDomain dom(virDomainLookupByUUIDString(own.get(), churned.uuid().c_str()));
      if (dom) virDomainUndefine(dom.get());
      D3ODivVirDomain again(virDomainDefineXML(own.get(), churned.Xml().c_str()));
      if (again) ++redefined;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int failed = 0, seen = 0;
  for (int i = 0; i < 150 || redefined < 40; ++i) {
    std::vector<std::string> xmls;
    if (!intf_.GetOtherDomainXmls(NewUuid(), xmls)) ++failed;
    for (const std::string& xml : xmls) {
      if (xml.find(churned.uuid()) != std::string::npos) ++seen;
    }
  }
  stop = true;
  churn.join();
  EXPECT_GE(redefined, 40);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
