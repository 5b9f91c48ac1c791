// The registry of names held by running requests: one holder per name, all or none,
// given back on release, on destruction and when a request's record ends.
#include "d3odiv_agent_op_name_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "d3odiv_agent_op_dedup.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_test_support.h"

namespace {

// Take adds to what a holder already has, and a refused Take leaves the holder as it was.
TEST(NameHold, OneHolderPerNameAllOrNone) {
  const std::string a = D3ODivVolumeHoldName("/p/vm_a.qcow2");
  const std::string b = D3ODivVolumeHoldName("/p/vm_b.qcow2");
  const std::string c = D3ODivVolumeHoldName("/p/vm_c.qcow2");
  D3ODivNameHold first, second;
  ASSERT_TRUE(first.Take({a, b}));
  // After this call first holds a, b and c: a is already its own, c is new, and b stays held
  // though it isn't listed again.
  EXPECT_TRUE(first.Take({a, c})) << "its own names stay its own";
  EXPECT_FALSE(second.Take({c}));
  // vm_d is free and comes before b in the set, so the refusal comes from b alone and the name
  // ahead of it must not stay behind.
  EXPECT_FALSE(second.Take({D3ODivVolumeHoldName("/p/vm_d.qcow2"), b}));
  EXPECT_FALSE(second.Holds(D3ODivVolumeHoldName("/p/vm_d.qcow2"))) << "none of a refused set";
  first.Release();
  // Succeeds only if one Release gave back the names of both earlier Take calls.
  EXPECT_TRUE(second.Take({a, b, c}));
  {
    D3ODivNameHold gone;
    EXPECT_FALSE(gone.Take({a}));
  }
  second.Release();
  {
    // No Release here: the name can only come back through the destructor at the closing brace,
    // which the last Take relies on.
    D3ODivNameHold scoped;
    EXPECT_TRUE(scoped.Take({a}));
  }
  EXPECT_TRUE(first.Take({a})) << "given back when its holder went";
}

TEST(NameHold, KindsNeverMeetAndUuidsIgnoreCase) {
  D3ODivNameHold first, second;
  ASSERT_TRUE(first.Take({D3ODivVmNameHoldName("web"), D3ODivDirHoldName("/lun/p")}));
  // The same texts, "web" and "/lun/p", are still held by first but under other kinds, so they
  // don't clash.
  EXPECT_TRUE(second.Take({D3ODivVmUuidHoldName("web"), D3ODivVolumeHoldName("/lun/p")}));
  ASSERT_TRUE(first.Take({D3ODivVmUuidHoldName("0a1B2c3D-0000-4000-8000-00000000000F")}));
  EXPECT_FALSE(second.Take({D3ODivVmUuidHoldName("0a1b2c3d-0000-4000-8000-00000000000f")}));
}

TEST(NameHold, UuidsAreHeldInOneForm) {
  const std::string canonical = "0a1b2c3d-0000-4000-8000-00000000000f";
  for (const char* spelt :
       {"0a1b2c3d-0000-4000-8000-00000000000f", "0A1B2C3D-0000-4000-8000-00000000000F",
        "0a1b2c3d00004000800000000000000f", " 0a1b2c3d 0000 4000 8000 00000000000f \n",
        "0a-1b-2c-3d00004000800000000000000f", "\t\n0a1b2c3d-0000-4000-8000-00000000000f"}) {
    SCOPED_TRACE(spelt);
    EXPECT_EQ(D3ODivCanonicalUuid(spelt), canonical);
    D3ODivNameHold first, second;
    ASSERT_TRUE(
        first.Take({D3ODivVmUuidHoldName(canonical), D3ODivPoolDirHoldName(canonical, "d")}));
    // Asked in two calls, since in a single set one clash would refuse both names and hide a kind
    // that failed to match.
    EXPECT_FALSE(second.Take({D3ODivVmUuidHoldName(spelt)}));
    EXPECT_FALSE(second.Take({D3ODivPoolDirHoldName(spelt, "d")}));
  }
  // No UUID: held as spelt, in either case.
  for (const char* text :
       {"", "0a1b2c3d-0000-4000-8000-00000000000", "0a1b2c3d-0000-4000-8000-00000000000fa",
        "0-a1b2c3d00004000800000000000000f", "0a1b2c3d-0000-4000-8000-00000000000g"}) {
    // In order: empty, 31 digits, 33 digits, a dash that splits a pair of digits, and a letter
    // that is not hexadecimal. Dashes between whole pairs were accepted above.
    EXPECT_EQ(D3ODivCanonicalUuid(text), "") << text;
  }
  EXPECT_EQ(D3ODivUuidHoldKey("Zo-Pool"), "zo-pool");
}

// Dedup backups hold their pool's mount directory and the task directory they write in
// the pool, whichever task mounts it.
TEST(NameHold, DedupBackupsHoldTheirMountAndTheirPointInThePool) {
  const DedupPoolClaim first("pool-a_7", "pool-a", "vm-1", "20261214");
  ASSERT_TRUE(first.held());
  // Each refused row clashes in one name only: the first shares the mount but has another vm, the
  // second shares pool, vm and time but has another mount.
  const struct {
    const char* what;
    const char* mount;
    const char* pool;
    const char* vm;
    const char* time;
    bool held;
  } cases[] = {
      {"the same task again", "pool-a_7", "pool-a", "vm-2", "20261214", false},
      {"another task, the same point", "pool-a_8", "pool-a", "vm-1", "20261214", false},
      {"another task, another time", "pool-a_8", "pool-a", "vm-1", "20261215", true},
      {"another pool, the same point", "pool-b_7", "pool-b", "vm-1", "20261214", true},
  };
  for (const auto& c : cases) {
    // Given back at the end of each pass, so a row is measured against first alone and not against
    // the row before it.
    const DedupPoolClaim other(c.mount, c.pool, c.vm, c.time);
    EXPECT_EQ(other.held(), c.held) << c.what;
  }
}

TEST(NameHold, OfRequestsStartedAtOnceOneWins) {
  // Threads behind a barrier, as two requests for one name arriving together.
  const int kThreads = 8;
  std::mutex lock;
  std::condition_variable go;
  int waiting = 0;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  // Kept outside the threads so the winner still holds the names when slower threads try. A hold
  // local to the thread would be given back on its exit and could let a second one win.
  std::vector<D3ODivNameHold> holds(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        // The guard's scope ends before Take, so the lock doesn't serialise the calls under test.
        std::unique_lock<std::mutex> guard(lock);
        if (++waiting == kThreads) go.notify_all();
        go.wait(guard, [&] { return waiting == kThreads; });
      }
      if (holds[i].Take({D3ODivVmNameHoldName("raced"), D3ODivVolumeHoldName("/p/raced")})) {
        ++won;
      }
    });
  }
  // Joined before won is read, and before the locals the threads use by reference go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST(NameHold, ARequestsNamesGoWhenItsRecordEnds) {
  zotest::TempDir tmp("zo-gt-hold");
  const std::string name = D3ODivVmUuidHoldName("ends-with-the-record");
  const std::string records = tmp.path() + "/records";
  const std::vector<std::function<void(D3ODivRestoreJournal&)>> ends = {
      [](D3ODivRestoreJournal& j) { j.Done(); },
      [](D3ODivRestoreJournal& j) { EXPECT_TRUE(j.Undo()); },
      [](D3ODivRestoreJournal& j) { j.Keep(); },
  };
  for (size_t i = 0; i < ends.size(); ++i) {
    for (const bool begun : {false, true}) {
      SCOPED_TRACE(std::to_string(i) + (begun ? " begun" : " refused before its record"));
      D3ODivRestoreJournal journal;
      ASSERT_TRUE(journal.Hold({name}));
      if (begun) {
        ASSERT_TRUE(journal.Begin("vm", records));
        // The recorded path is never created, so Undo has to succeed with nothing there to remove.
        ASSERT_TRUE(journal.Record(D3ODivRestoreJournal::kScratch, tmp.path() + "/never-made"));
      }
      D3ODivNameHold other;
      EXPECT_FALSE(other.Take({name})) << "held from before its record";
      ends[i](journal);
      // The journal is still in scope, so the name was given back by the ending call and not by
      // the journal's destructor.
      EXPECT_TRUE(other.Take({name}));
    }
  }
  // Of the six rounds only Keep after Begin leaves a record: Done and Undo leave none, and the
  // rounds without Begin never had one.
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1) << "the kept record, replayed later";
}

}  // namespace
