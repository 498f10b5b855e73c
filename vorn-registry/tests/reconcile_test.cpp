/*
 * Builds a registry that is marked as needing reconciliation and drives the special writer that
 * can clear that mark. Both tests go through one helper that opens the writer, hands it a list of
 * proofs inside an immediate transaction and commits, so a refusal returns before anything is
 * committed. The refusal test repeats its attempts on the same file and so relies on earlier ones
 * leaving no trace. The success test reads back the event log and checks that the mark is gone.
 */
#include <limits>

#include "registry_fixture.hpp"

namespace vr = vorn_registry;
using namespace vorn_registry::testing;

class RegistryReconcile : public ::testing::Test {
 protected:
  // Containers a and b keep the default state and need one proof apiece; r is retired, so a proof
  // for it must be refused.
  void SetUp() override {
    auto reg = create(path);
    write(reg, [&](vr::Immediate& im) {
      ASSERT_OK(im.put_resource(resource("setup-container:a", "vorn-setup-a")));
      ASSERT_OK(im.put_resource(resource("setup-container:b", "vorn-setup-b")));
      ASSERT_OK(im.put_resource(resource("setup-container:r", "vorn-setup-r", "/w", "setup", "g1",
                                         vr::ResourceKind::Container, vr::ResourceScope::Machine,
                                         vr::ResourceState::Retired)));
    });
    // Raw SQL is needed because set_meta refuses this key as reserved.
    raw_exec(path, {"INSERT INTO meta VALUES ('migration.reconciliation_required', 'true')"});
  }
  // An early error return drops the transaction before the commit line, which is what makes
  // repeated refused calls on one file possible.
  vr::Result<void> run(const std::vector<vr::ReconciliationProof>& proofs, double at = 5.0) {
    auto reg = vr::Registry::open_reconciliation_writer(path);
    if (!reg) return std::unexpected(reg.error());
    auto im = reg->begin_immediate();
    if (!im) return std::unexpected(im.error());
    if (auto r = im->complete_python_v4_reconciliation(proofs, at); !r) return r;
    return std::move(*im).commit();
  }
  vorn_test::TempDir dir;
  // Must stay below dir, because members are initialized in declaration order and this one is
  // built from dir.
  std::filesystem::path path = dir / "registry.sqlite3";
};

TEST_F(RegistryReconcile, RefusesIncompleteOrBlockedProofSets) {
  // One over the accepted length: 1025 is refused here, while 1024 passes the proof check further
  // down.
  const std::string long_id(1025, 'e');
  struct Case {
    const char* what;
    std::vector<vr::ReconciliationProof> proofs;
    std::string_view text;
  } cases[] = {
      {"missing proof", {{"setup-container:a", "e1"}}, "reconciliation proof set"},
      {"duplicate proof", {{"setup-container:a", "e1"}, {"setup-container:a", "e1"}, {"setup-container:b", "e2"}},
       "reconciliation proof set"},
      {"retired resource proved",
       {{"setup-container:a", "e1"}, {"setup-container:b", "e2"}, {"setup-container:r", "e3"}},
       "reconciliation proof set"},
      {"empty engine id", {{"setup-container:a", ""}, {"setup-container:b", "e2"}}, "reconciliation proof set"},
      {"engine id too long", {{"setup-container:a", long_id}, {"setup-container:b", "e2"}},
       "reconciliation proof set"},
  };
  for (const auto& k : cases) EXPECT_EQ(run(k.proofs).error(), vr::Error::bad_row(k.text)) << k.what;
  // The proofs are valid here, so the NaN time is the sole reason for refusal.
  EXPECT_EQ(run({{"setup-container:a", "e1"}, {"setup-container:b", "e2"}},
                std::numeric_limits<double>::quiet_NaN())
                .error(),
            vr::Error::bad_row("reconciliation time"));
  {
    // The ordinary writer will not open while the flag is set, so the lease goes in through the
    // reconciliation writer. The block closes it before run opens its own.
    auto reg = vr::Registry::open_reconciliation_writer(path);
    write(*reg, [&](vr::Immediate& im) {
      ASSERT_OK(im.put_lease({"l", "setup-container:a", 1, std::nullopt, 1, 1, 1}));
    });
  }
  // Both proofs pass, including the 1024-character id, so the error moves on from the proof set to
  // the lease that blocks container a.
  EXPECT_EQ(run({{"setup-container:a", "e1"}, {"setup-container:b", std::string(1024, 'e')}}).error(),
            vr::Error::bad_row("reconciliation blocker"));
  // Nothing of the refused attempts landed: the flag is still set.
  EXPECT_EQ(vr::Registry::open_writer(path).error().kind, vr::ErrorKind::ReconciliationRequired);
}

TEST_F(RegistryReconcile, CompletesWritesEventsAndClearsTheFlag) {
  // Proofs are given with b first and a quote in its id, to show that events keep the caller's
  // order and that the JSON detail is escaped.
  ASSERT_OK(run({{"setup-container:b", "e\"2"}, {"setup-container:a", "e1"}}));
  auto reg = vr::Registry::open_writer(path);
  ASSERT_TRUE(reg) << reg.error().display();
  auto rows = reg->connection().query("SELECT kind, detail FROM events ORDER BY id", {}, 10, 4096);
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& r : *rows) got.emplace_back(std::get<std::string>(r[0]), std::get<std::string>(r[1]));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"migration.reconcile.verified", R"({"engine_id":"e\"2","resource_id":"setup-container:b"})"},
                     {"migration.reconcile.verified", R"({"engine_id":"e1","resource_id":"setup-container:a"})"},
                     {"migration.reconcile.explicit",
                      R"({"outcome":"inactive_retained","resource_id":"setup-container:r"})"},
                     {"migration.reconcile.completed", "all_active_resources_verified"}}));
  // Assigning an error destroys the open registry held in reg, so the ordinary writer is gone
  // before the reconciliation writer is tried.
  reg = vr::Result<vr::Registry>(std::unexpected(vr::Error::plain(vr::ErrorKind::InvalidSchema)));
  EXPECT_EQ(vr::Registry::open_reconciliation_writer(path).error().kind, vr::ErrorKind::ReconciliationNotRequired);
}
