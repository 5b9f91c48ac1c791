// Who replays a record while another thread's replay of it hangs on its storage: a
// request of a tag that names no storage ("dedup", "lun") passes over it, a restore (its
// VM's UUID) follows it.
#include "d3odiv_agent_op_restore_journal.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_record_format.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_record_replay.h"
#include "zo_test_support.h"

namespace {

// A record tagged tag that a killed dedup backup left: one pool file of pool.
void LeaveRecord(const std::string& records, const std::string& tag, const std::string& pool) {
  const pid_t pid = fork();
  if (pid == 0) {
    D3ODivRestoreJournal record;
    const bool ok = record.Begin(tag, records) &&
                    record.Record(D3ODivRestoreJournal::kPoolFile,
                                  std::vector<std::string>{pool, "task", "disk.img", "new"});
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool Within(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A replay of a record on pool "frozen" hangs in its first step; the background pass
// that took it is given up on that pool and waits on. A later request of the record's
// tag comes along, as a backup on another pool does once it mounted its own.
TEST(RecordScheduleTest, AReplayHungOnItsStorageHoldsOnlyTheRestoreOfItsVm) {
  // The frozen pool's call, answered once released (or after a while: a regression that
  // waits for it fails late, not never).
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  D3ODivSetRecordStep(D3ODivRestoreJournal::kPoolFile, D3ODivStepAction::kUndo,
                      [released](D3ODivRecordReplay&, const D3ODivRecordLine& step) {
                        if (step.at(0) == "frozen") released.wait_for(std::chrono::minutes(2));
                      });
  const std::string uuid = zotest::NewUuid();
  const struct Case {
    const char* tag;
    std::function<void(const std::string& records)> request;
    D3ODivWorkEnd end;  // the later request's
  } cases[] = {
      // A backup: the record may be any pool's.
      {"dedup", [](const std::string& records) { D3ODivReplayOwnRecords("dedup", records); },
       D3ODivWorkEnd::kEnded},
      {"lun", [](const std::string& records) { D3ODivReplayOwnRecords("lun", records); },
       D3ODivWorkEnd::kEnded},
      // A restore of the VM: it must not go on over its VM's unsettled record.
      {uuid.c_str(),
       [uuid](const std::string& records) {
         D3ODivReplayRecords(nullptr, records, uuid, false, true);
       },
       D3ODivWorkEnd::kGivenUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    zotest::TempDir dir{"zo_record_schedule"};
    const std::string records = dir / "records";
    LeaveRecord(records, c.tag, "frozen");
    const std::string frozen = std::string("frozen pool of ") + c.tag;
    EXPECT_EQ(D3ODivRunBounded(frozen, frozen, 1, nullptr, [records] {
      D3ODivReplayRecords(nullptr, records, "", true);
    }), D3ODivWorkEnd::kGivenUp);
    ASSERT_TRUE(D3ODivStorageHangs(frozen));

    const std::string other = std::string("other pool of ") + c.tag;
    EXPECT_EQ(D3ODivRunBounded(other, other, 1, nullptr, [&c, records] { c.request(records); }),
              c.end);
    std::vector<std::string> names;
    const int dir_fd = D3ODivOpenRecordDir(records, &names);
    if (dir_fd >= 0) close(dir_fd);
    EXPECT_EQ(names.size(), 1u) << "the hung replay's record stays";
  }
  release.set_value();
  EXPECT_TRUE(Within([&] {
    for (const Case& c : cases) {
      if (D3ODivStorageHangs(std::string("frozen pool of ") + c.tag)) return false;
    }
    return true;
  })) << "the given-up replays ended";
  D3ODivSetRecordStep(D3ODivRestoreJournal::kPoolFile, D3ODivStepAction::kUndo, nullptr);
}

}  // namespace
