// Snapshot descriptions past what a record holds of them: the first ones are kept, each
// with its ancestors, and the current one's nearest kept ancestor becomes current.
#include "d3odiv_agent_op_kept_snapshots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3odiv_common.h"

namespace {

TEST(KeptSnapshots, PastTheBoundTheNearestKeptAncestorBecomesCurrent) {
  // s1 <- s2 <- s3 and s1 <- b1, parents first as libvirt lists them; a "big" one holds
  // a third of the bound and a byte, so that three of them pass it.
  const auto described = [](const std::string& name, const std::string& parent, bool big) {
    return "<domainsnapshot><name>" + name + "</name>" +
           (parent.empty() ? "" : "<parent><name>" + parent + "</name></parent>") +
           "<description>" + std::string(big ? D3ODIV_DEFINITION_MAX_BYTES / 3 + 1 : 8, 'd') +
           "</description></domainsnapshot>";
  };
  struct Case {
    const char* label;
    std::vector<bool> big;  // s1, s2, b1, s3
    const char* current;
    std::vector<std::string> kept;
    const char* kept_current;
  };
  const Case cases[] = {
      {"within", {false, true, true, false}, "s3", {"s1", "s2", "b1", "s3"}, "s3"},
      {"the current one past it", {true, true, false, true}, "s3", {"s1", "s2", "b1"}, "s2"},
      {"the current one past it, a branch kept", {true, false, true, true}, "s3",
       {"s1", "s2", "b1"}, "s2"},
      {"a branch past it, and the current one after it", {true, true, true, false}, "s3",
       {"s1", "s2"}, "s2"},
      {"another one current", {true, true, true, false}, "s1", {"s1", "s2"}, "s1"},
      {"none current", {true, true, true, true}, "", {"s1", "s2"}, ""},
  };
  const char* parents[][2] = {{"s1", ""}, {"s2", "s1"}, {"b1", "s1"}, {"s3", "s2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<D3ODivVmSnapshot> listed;
    for (size_t i = 0; i < 4; ++i) {
      listed.push_back({parents[i][0], described(parents[i][0], parents[i][1], c.big[i]),
                        std::string(parents[i][0]) == c.current});
    }
    std::vector<std::string> names;
    std::string current;
    for (const D3ODivVmSnapshot& one : D3ODivSnapshotsWithinBound("uuid", listed, "")) {
      names.push_back(one.name);
      if (one.current) current += one.name;
    }
    EXPECT_EQ(names, c.kept);
    EXPECT_EQ(current, c.kept_current);
  }
}

}  // namespace
