/*
 * Checks how rows imported into a registry are compared with Docker before the flag that asks for
 * reconciliation is removed. Each fixture case writes rows and the flag into a SQLite file,
 * describes Docker's side in a fake executor, and passes the file path and that executor to
 * preview or apply. Both return a report of verified row ids and refusals; apply changes the file
 * just when nothing was refused. The row and its fake object must agree on kind, name and labels,
 * so cases start from a matching object and then spoil one detail. The last test needs no registry
 * and checks the name rule by itself.
 */
#include "vorn_service/python_v4.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry_test_support.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace vr = vorn_registry;
namespace v4 = vorn_service::python_v4;
using registry_test::column;
using registry_test::kRegistryId;
using registry_test::resource;
using registry_test::use_of;
using Report = v4::PythonV4ReconciliationReport;

// Converts through the kind's text, so the two enumerations need the same spelling, not the same
// order. The result is dereferenced unchecked: a kind passed here must have a word the core parser
// accepts.
vorn_core::ResourceKind core_kind(vr::ResourceKind k) {
  return *vorn_core::parse_resource_kind(vr::word(k));
}

// Docker as the reconciliation sees it: objects by kind and name, written
// from the executor's contract; unknown names are absent.
class FakeDocker : public v4::PythonV4ReconcileExecutor {
 public:
  v4::PythonV4Inspection inspect(vr::ResourceKind kind, std::string_view name) override {
    // Recorded before the lookup, so absent objects and failing inspections count as looked at
    // too.
    inspected.emplace_back(name);
    auto it = objects.find({kind, std::string(name)});
    // An absent object is a successful inspection holding an empty optional. It is a different
    // result from the unexpected string that stands for a failed inspection.
    if (it == objects.end()) return std::optional<v4::PythonV4ObservedResource>{};
    return it->second;
  }
  // The object exactly as this registry would have labelled the row.
  void owned(const vr::Resource& row, std::string registry = std::string(kRegistryId)) {
    auto labels = vorn_core::ResourceLabels::make(
        registry, core_kind(row.kind), row.stack, row.generation,
        row.scope == vr::ResourceScope::Machine ? vorn_core::ResourceScope::machine
        : row.scope == vr::ResourceScope::Stack ? vorn_core::ResourceScope::stack
                                                : vorn_core::ResourceScope::spec,
        row.workspace, "100",
        row.retention == vr::Retention::Pinned ? vorn_core::Retention::pinned : vorn_core::Retention::warm);
    ASSERT_TRUE(labels);
    // Docker reports a container's name with a leading slash. The map key below keeps the bare
    // name, because the lookup is made with the name recorded in the row.
    std::string shown = row.kind == vr::ResourceKind::Container ? "/" + row.name : row.name;
    objects[{row.kind, row.name}] = v4::PythonV4ObservedResource{"docker-" + row.id, shown, labels->to_map()};
  }
  // Each entry has two layers, an expected around an optional, which is why cases reach the object
  // with -> and then value().
  std::map<std::pair<vr::ResourceKind, std::string>, v4::PythonV4Inspection> objects;
  // Bare names in call order, without their kinds. Cases clear it when they want to see a single
  // pass.
  std::vector<std::string> inspected;
};

class ReconcileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir / "registry.sqlite3"; }

  // A registry with the given rows, then flagged as imported and awaiting
  // reconciliation.
  template <class F>
  void imported(F fill, bool flag = true) {
    {
      // The inner scope ends the writer's life before the plain connection below changes the same
      // file.
      auto reg = vr::Registry::create_writer(path(), kRegistryId);
      ASSERT_TRUE(reg) << reg.error().display();
      registry_test::write(*reg, fill);
    }
    if (!flag) return;
    auto c = hosket_api::sqlite::Connection::open_with_busy_timeout(path(), std::chrono::seconds(5));
    ASSERT_TRUE(c);
    std::vector<hosket_api::sqlite::Value> none;
    // The flag is written with plain SQL once the rows are in. A failed ASSERT in this helper
    // leaves the helper, not the test that called it.
    ASSERT_TRUE(c->query("INSERT INTO meta(key,value) VALUES('migration.reconciliation_required','true')", none, 1,
                         64));
  }
  // Pass false for with_use when a case needs a row without a use, or wants to write the uses
  // itself.
  static void put(vr::Immediate& im, const vr::Resource& r, bool with_use = true) {
    ASSERT_TRUE(im.put_resource(r));
    if (with_use) {
      ASSERT_TRUE(im.put_resource_use(use_of(r)));
    }
  }
  // Gives one "true" while reconciliation is pending and an empty list once the meta row has been
  // deleted.
  std::vector<std::string> flag() {
    return column(path(), "SELECT value FROM meta WHERE key='migration.reconciliation_required'");
  }

  vorn_test::TempDir dir;
  FakeDocker docker;
};

const vr::Resource kContainer = resource("c1", "vorn-setup-a", vr::ResourceState::Active, vr::ResourceKind::Container,
                                         "setup", "/w", vr::ResourceScope::Machine, vr::Retention::Pinned);
const vr::Resource kVolume = resource("v1", "vorn-v-stack-data", vr::ResourceState::Active, vr::ResourceKind::Volume,
                                      "app", "/w", vr::ResourceScope::Stack, vr::Retention::Warm);
const vr::Resource kImage = resource("i1", "vorn-setup:a", vr::ResourceState::Active, vr::ResourceKind::Image,
                                     "setup", "/w", vr::ResourceScope::Machine, vr::Retention::Pinned);

TEST_F(ReconcileTest, VerifiedRowsAreAppliedAndTheFlagCleared) {
  imported([](vr::Immediate& im) {
    // Inserted as c1, v1, i1 but expected as c1, i1, v1, so the report follows the ids and not the
    // order of insertion.
    for (const auto& r : {kContainer, kVolume, kImage}) put(im, r);
    // A retired row is neither verified nor refused, and never inspected.
    put(im, resource("z9", "vorn-old", vr::ResourceState::Retired));
  });
  for (const auto& r : {kContainer, kVolume, kImage}) docker.owned(r);

  auto preview = v4::preview_python_v4_reconciliation(path(), docker);
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(*preview, (Report{{"c1", "i1", "v1"}, {}}));
  EXPECT_EQ(flag(), (std::vector<std::string>{"true"}));  // a preview writes nothing

  // The preview has already filled this list. Clearing it shows that apply inspects the three
  // objects again instead of relying on the earlier preview.
  docker.inspected.clear();
  auto applied = v4::apply_python_v4_reconciliation(path(), docker, 500.0);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, (Report{{"c1", "i1", "v1"}, {}}));
  EXPECT_EQ(docker.inspected, (std::vector<std::string>{"vorn-setup-a", "vorn-setup:a", "vorn-v-stack-data"}));
  // The row is deleted, not set to another value.
  EXPECT_TRUE(flag().empty());
  // One verified event for each of the three rows, followed by two events for the run as a whole.
  EXPECT_EQ(column(path(), "SELECT kind FROM events ORDER BY id"),
            (std::vector<std::string>{"migration.reconcile.verified", "migration.reconcile.verified",
                                      "migration.reconcile.verified", "migration.reconcile.explicit",
                                      "migration.reconcile.completed"}));
  // The daemon opens it normally now, and there is nothing left to reconcile.
  EXPECT_TRUE(vr::Registry::open_writer(path()));
  auto again = v4::preview_python_v4_reconciliation(path(), docker);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<vorn_service::Error::Registry>());
  EXPECT_EQ(again.error().get<vorn_service::Error::Registry>()->error.kind, vr::ErrorKind::ReconciliationNotRequired);
}

TEST_F(ReconcileTest, ALegacyLeaseBlocksApplyButTheRowsAreStillReported) {
  imported([](vr::Immediate& im) {
    put(im, kContainer);
    ASSERT_TRUE(im.put_lease(vr::Lease{"l1", "c1", 42, std::nullopt, 1.0, 1.0, 30.0}));
  });
  docker.owned(kContainer);
  auto applied = v4::apply_python_v4_reconciliation(path(), docker, 500.0);
  // A refusal is not an error: the call succeeds, and the report says why nothing was written.
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, (Report{{"c1"}, {"legacy_leases_present"}}));
  EXPECT_EQ(flag(), (std::vector<std::string>{"true"}));
  EXPECT_TRUE(column(path(), "SELECT kind FROM events").empty());
}

TEST_F(ReconcileTest, EachRefusalNamesItsRowAndTheListIsSorted) {
  // The name comes from the kind, so a container row is called "n-container", the name looked for
  // among the inspected ones below.
  auto row = [](std::string id, vr::ResourceKind kind = vr::ResourceKind::Volume,
                vr::ResourceScope scope = vr::ResourceScope::Spec) {
    return resource(std::move(id), "n-" + std::string(vr::word(kind)), vr::ResourceState::Active, kind, "app", "/w",
                    scope, vr::Retention::Warm);
  };
  // This row and the next each get a second use from another workspace. Machine scope allows that
  // and the row is verified; stack scope makes its use ambiguous.
  auto machine_two = row("a-machine-two", vr::ResourceKind::Network, vr::ResourceScope::Machine);
  auto stack_two = row("b-stack-two", vr::ResourceKind::Container, vr::ResourceScope::Stack);
  auto retired_use = resource("c-retired-use", "vorn-v-ru", vr::ResourceState::Active, vr::ResourceKind::Volume);
  auto no_use = resource("d-no-use", "vorn-v-nu", vr::ResourceState::Active, vr::ResourceKind::Volume);
  auto slashless = resource("e-slashless", "vorn-c", vr::ResourceState::Active);
  auto builder = resource("f-builder", "vorn-b", vr::ResourceState::Active, vr::ResourceKind::Builder);
  auto foreign = resource("g-foreign", "vorn-v-f", vr::ResourceState::Active, vr::ResourceKind::Volume);
  auto unretained = resource("h-unretained", "vorn-v-u", vr::ResourceState::Active, vr::ResourceKind::Volume);
  auto broken = resource("i-broken", "vorn-v-b", vr::ResourceState::Active, vr::ResourceKind::Volume);
  auto gone = resource("j-gone", "vorn-v-g", vr::ResourceState::Active, vr::ResourceKind::Volume);
  auto long_id = resource("k-long-id", "vorn-v-l", vr::ResourceState::Active, vr::ResourceKind::Volume);
  imported([&](vr::Immediate& im) {
    put(im, machine_two);
    auto elsewhere = use_of(machine_two);
    elsewhere.workspace = "/other";
    ASSERT_TRUE(im.put_resource_use(elsewhere));
    put(im, stack_two);
    auto stack_elsewhere = use_of(stack_two);
    stack_elsewhere.workspace = "/other";
    ASSERT_TRUE(im.put_resource_use(stack_elsewhere));
    // Written without the usual use, so that the retired one below is the single use this row has.
    put(im, retired_use, false);
    auto ru = use_of(retired_use);
    ru.state = vr::ResourceState::Retired;
    ASSERT_TRUE(im.put_resource_use(ru));
    put(im, no_use, false);
    for (const auto& r : {slashless, builder, foreign, unretained, broken, gone, long_id}) put(im, r);
    // The session and the intent are refused on their own account: the session as one general
    // entry, the intent by its volume's name.
    ASSERT_TRUE(im.put_execution_session(vr::ExecutionSession{"s1", "vorn-c", "docker", 1, std::nullopt, {}}));
    ASSERT_TRUE(im.put_volume_creation_intent(
        vr::VolumeCreationIntent{"vorn-v-pending", {}, "app", "g1", vr::ResourceScope::Spec, "/w"}));
  });
  // Two rows are left out: "gone" stays absent from Docker, and "broken" gets a failing inspection
  // below. The spoiling has to follow this loop, since owned() replaces the whole entry.
  for (const auto& r : {machine_two, stack_two, retired_use, no_use, slashless, builder, foreign, unretained, long_id})
    docker.owned(r);
  // Takes away the slash that owned() added; a container reported by its bare name does not match.
  docker.objects[{slashless.kind, slashless.name}]->value().name = "vorn-c";
  // Every label fits the row except the registry id, which is enough to make the object foreign.
  docker.owned(foreign, "11111111-2222-4333-8444-555555555555");
  auto& labels = docker.objects[{unretained.kind, unretained.name}]->value().labels;
  // One missing label refuses the object even though the others are right.
  labels.erase(std::string(vorn_core::kLabelRetention));
  docker.objects[{broken.kind, broken.name}] = std::unexpected(std::string("daemon unreachable"));
  // Name and labels still agree here, so the 1025-character id alone causes the identity mismatch.
  docker.objects[{long_id.kind, long_id.name}]->value().id = std::string(1025, 'f');

  auto preview = v4::preview_python_v4_reconciliation(path(), docker);
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_EQ(preview->verified, (std::vector<std::string>{"a-machine-two"}));
  // Sorted as whole strings, so the reason decides first and the row id second:
  // "identity_mismatch:e-slashless" comes after "foreign_or_ambiguous_labels:h-unretained".
  EXPECT_EQ(preview->refusals, (std::vector<std::string>{
                                   "ambiguous_use:b-stack-two",
                                   "ambiguous_use:c-retired-use",
                                   "ambiguous_use:d-no-use",
                                   "creation_intent:vorn-v-pending",
                                   "foreign_or_ambiguous_labels:g-foreign",
                                   "foreign_or_ambiguous_labels:h-unretained",
                                   "identity_mismatch:e-slashless",
                                   "identity_mismatch:f-builder",
                                   "identity_mismatch:k-long-id",
                                   "inspect_error:i-broken",
                                   "legacy_sessions_present",
                                   "missing:j-gone",
                               }));
  // Rows refused for their uses are not looked at.
  for (const auto* name : {"n-container", "vorn-v-ru", "vorn-v-nu"})
    EXPECT_EQ(std::count(docker.inspected.begin(), docker.inspected.end(), name), 0) << name;
  auto applied = v4::apply_python_v4_reconciliation(path(), docker, 1.0);
  ASSERT_TRUE(applied);
  // One verified row does not lead to a partial apply: with refusals present the report equals the
  // preview and the flag stays.
  EXPECT_EQ(*applied, *preview);
  EXPECT_EQ(flag(), (std::vector<std::string>{"true"}));
}

TEST_F(ReconcileTest, ATableIsReadWholeUpToItsBound) {
  // Runs once exactly at the bound and once with a single row more.
  for (std::uint64_t uses : {v4::kMaxTableRows, v4::kMaxTableRows + 1}) {
    // The second round needs a new database under the same name. SQLite's -wal and -shm files
    // belong to the old one and must go with it.
    std::filesystem::remove(path());
    std::filesystem::remove(path().string() + "-wal");
    std::filesystem::remove(path().string() + "-shm");
    imported([&](vr::Immediate& im) {
      // Skipping the usual use keeps the number of use rows equal to the loop count.
      put(im, kContainer, false);
      for (std::uint64_t i = 0; i < uses; ++i) {
        auto u = use_of(kContainer);
        // A workspace of its own, "/w0", "/w1" and so on, keeps the uses apart as separate rows.
        // The container has machine scope, so many workspaces do not make it ambiguous.
        u.workspace = "/w" + std::to_string(i);
        ASSERT_TRUE(im.put_resource_use(u));
      }
    });
    docker.owned(kContainer);
    auto preview = v4::preview_python_v4_reconciliation(path(), docker);
    if (uses == v4::kMaxTableRows) {
      ASSERT_TRUE(preview) << preview.error().display();
      EXPECT_EQ(preview->verified, (std::vector<std::string>{"c1"}));
    } else {
      ASSERT_FALSE(preview);
      // One row too many fails the whole call; it does not return a report built from a cut-off
      // table.
      EXPECT_TRUE(preview.error().is_protocol("too many imported reconciliation uses"));
    }
  }
}

TEST(ObservedName, ContainersCarryTheLeadingSlashBuildersNeverMatch) {
  using K = vr::ResourceKind;
  struct Case {
    K kind;
    const char* recorded;
    const char* observed;
    bool match;
  };
  // Exactly one slash is expected for a container, so both "vorn-a" and "//vorn-a" fail. For a
  // volume the slash itself is the mismatch, and a builder fails even with equal names.
  const Case cases[] = {
      {K::Container, "vorn-a", "/vorn-a", true}, {K::Container, "vorn-a", "vorn-a", false},
      {K::Container, "vorn-a", "//vorn-a", false}, {K::Builder, "b", "b", false},
      {K::Volume, "v", "v", true},               {K::Volume, "v", "/v", false},
      {K::Image, "i:1", "i:1", true},            {K::Network, "n", "n2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(v4::observed_name_matches(c.kind, c.recorded, c.observed), c.match) << c.recorded << " " << c.observed;
}

}  // namespace
