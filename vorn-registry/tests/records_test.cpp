// Writes, reads, pages and the collection queries on real registry files.

#include <set>

#include "registry_fixture.hpp"

namespace vr = vorn_registry;
namespace sq = hosket_api::sqlite;
using namespace vorn_registry::testing;
using vr::ResourceKind;
using vr::ResourceScope;
using vr::ResourceState;
using vr::Retention;

// Gives each test its own registry file with a writer open throughout. Member order matters: path
// is built from dir and reg from path, and destruction runs in reverse, so the registry goes away
// before its directory object. Tests change rows through write, read them through reg, and use raw
// connections to inspect columns or plant values that the typed calls would not write.
class RegistryRecords : public ::testing::Test {
 protected:
  vorn_test::TempDir dir;
  std::filesystem::path path = dir / "registry.sqlite3";
  vr::Registry reg = create(path);

  // Looks up by kind and name, not by id. An empty optional means no such row, so images and
  // volumes must pass their kind or they would seem to be missing.
  std::optional<vr::Resource> get(std::string_view name, ResourceKind kind = ResourceKind::Container) {
    auto r = reg.resource_by_kind_name(kind, name);
    EXPECT_TRUE(r) << r.error().display();
    return *r;
  }
  // Reads a single page of 1000, the largest the registry gives, which is enough without a cursor
  // for the few uses these tests create.
  std::vector<vr::ResourceUse> uses() {
    auto p = reg.resource_uses(std::nullopt, 1000);
    EXPECT_TRUE(p);
    return p->items;
  }
  // Oldest first by event id, so tests can compare the exact sequence and also notice an event
  // that should not have been logged.
  std::vector<std::string> event_kinds() {
    auto rows = reg.connection().query("SELECT kind FROM events ORDER BY id", {}, 1000, 1 << 20);
    std::vector<std::string> out;
    for (auto& r : *rows) out.push_back(std::get<std::string>(r[0]));
    return out;
  }
};

TEST_F(RegistryRecords, PutResourceUpsertsByKindAndName) {
  auto a = resource("setup-container:a", "vorn-setup-a");
  write(reg, [&](vr::Immediate& im) { ASSERT_OK(im.put_resource(a)); });
  auto b = a;
  // Id, kind and name stay as in a, so this second put meets the existing row. The new created_at
  // of 999 is there to be ignored.
  b.stack = "s2", b.generation = "g2", b.scope = ResourceScope::Stack, b.workspace = "/w2", b.created_at = 999,
  b.last_used = 200, b.state = ResourceState::Retired, b.retention = Retention::Pinned;
  write(reg, [&](vr::Immediate& im) { ASSERT_OK(im.put_resource(b)); });
  auto got = get("vorn-setup-a");
  ASSERT_TRUE(got);
  auto want = b;
  // An upsert replaces the other fields but keeps the time of the first insert.
  want.created_at = a.created_at;
  EXPECT_EQ(*got, want);

  // The same Docker object under another id is refused, the row unchanged.
  auto im = reg.begin_immediate();
  ASSERT_TRUE(im);
  auto other = b;
  other.id = "setup-container:other";
  // The kind and name match the stored row but the id does not. This is caught as a conflict of
  // its own rather than as an SQL error, and the transaction stays usable for the next put.
  EXPECT_EQ(im->put_resource(other).error(), vr::Error::plain(vr::ErrorKind::ResourceIdentityConflict));
  // An id already used by another (kind, name) breaks the primary key.
  auto clash = resource("setup-container:a", "vorn-setup-z");
  EXPECT_EQ(im->put_resource(clash).error().kind, vr::ErrorKind::Sql);
  // Unlike the identity conflict above, an SQL failure ends the whole transaction, so a caller
  // cannot carry on with im after it.
  EXPECT_FALSE(im->transaction().active());
}

TEST_F(RegistryRecords, ForeignKeysAndDeletesOfMissingRows) {
  auto im = reg.begin_immediate();
  ASSERT_TRUE(im);
  // Deleting a row that does not exist counts as success, so callers may repeat a delete without
  // looking first.
  ASSERT_OK(im->delete_execution_session("nope"));
  ASSERT_OK(im->delete_volume_creation_intent("nope"));
  auto r = resource("setup-container:a", "vorn-setup-a");
  // The resource was built but never put, so the use points at a missing parent and the foreign
  // key rejects it.
  EXPECT_EQ(im->put_resource_use(use(r, ResourceState::Active)).error().kind, vr::ErrorKind::Sql);
  // A fresh transaction is needed because the failed put has already ended the first one. That is
  // also why a second can begin while im is still in scope.
  auto im2 = reg.begin_immediate();
  ASSERT_TRUE(im2);
  EXPECT_EQ(im2->put_lease({"l", "missing", 1, std::nullopt, 1, 1, 1}).error().kind, vr::ErrorKind::Sql);
}

TEST_F(RegistryRecords, MetaEventsAndJsonColumns) {
  write(reg, [&](vr::Immediate& im) {
    // The three keys share one error text, although it names just two of them. The reconciliation
    // flag is thus out of reach of ordinary metadata writes.
    for (auto key : {"schema_version", "registry_id", "migration.reconciliation_required"})
      EXPECT_EQ(im.set_meta(key, kId).error(), vr::Error::reserved_meta("schema_version or registry_id")) << key;
    ASSERT_OK(im.set_meta("note", "a"));
    ASSERT_OK(im.set_meta("note", "b"));
    // An imported event brings its own id of 50. The event appended next must get a higher one, or
    // ordering by id would put new events before imported ones.
    ASSERT_OK(im.put_event_with_id({50, 1.0, "imported", "x"}));
    ASSERT_OK(im.append_event("later", "", 2.0));
    ASSERT_OK(im.put_execution_session({"s1", "c", "docker", 7, std::nullopt, {}}));
    // Labels go in with b before a and are stored as JSON in key order, so the text does not
    // depend on the order given.
    ASSERT_OK(im.put_volume_creation_intent({"vorn-v-x", {{"b", "2"}, {"a", "1"}}, "st", "g", ResourceScope::Spec,
                                             "/w"}));
    ASSERT_OK(im.put_generation({"/w", "st", "d", 1.0, 5.0}));
    // The second put has the same workspace, stack and digest argument as the first, so it updates
    // that row. Passing nullopt must turn the stored 5.0 back into NULL, not leave the old value
    // standing.
    ASSERT_OK(im.put_generation({"/w", "st", "d", 2.0, std::nullopt}));
  });
  // A separate connection looks at the columns as stored, past the decoding done by the typed
  // reads.
  auto c = raw(path);
  auto q = [&](std::string_view sql) { return c.query(sql, {}, 10, 4096).value(); };
  EXPECT_EQ(std::get<std::string>(q("SELECT value FROM meta WHERE key='note'")[0][0]), "b");
  EXPECT_EQ(std::get<std::string>(q("SELECT lease_ids FROM execution_sessions")[0][0]), "[]");
  EXPECT_EQ(std::get<std::string>(q("SELECT labels FROM volume_creation_intents")[0][0]), "{\"a\":\"1\",\"b\":\"2\"}");
  EXPECT_TRUE(std::holds_alternative<sq::Null>(q("SELECT superseded_at FROM generations")[0][0]));
  auto ids = q("SELECT id FROM events ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(ids[0][0]), 50);
  EXPECT_GT(std::get<std::int64_t>(ids[1][0]), 50);
  auto im = reg.begin_immediate();
  ASSERT_TRUE(im);
  // An explicit id that is already taken fails and does not replace the earlier event.
  EXPECT_EQ(im->put_event_with_id({50, 1.0, "again", ""}).error().kind, vr::ErrorKind::Sql);
}

TEST_F(RegistryRecords, PagesFollowTheirKeysAndClampLimits) {
  // Ten resources with two uses apiece give 10 resource rows and 20 use rows for the paging below.
  write(reg, [&](vr::Immediate& im) {
    for (int i = 0; i < 10; ++i) {
      auto r = resource("setup-container:" + std::to_string(i), "vorn-setup-" + std::to_string(i));
      ASSERT_OK(im.put_resource(r));
      ASSERT_OK(im.put_resource_use(use(r, ResourceState::Active)));
      ASSERT_OK(im.put_resource_use(use(r, ResourceState::Active, "/other")));
    }
  });
  // With exactly 10 rows and a limit of 10 there is no next cursor, so a full page alone does not
  // mean that more follows.
  auto all = reg.resources(std::nullopt, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items.size(), 10u);
  EXPECT_FALSE(all->next);
  auto nine = reg.resources(std::nullopt, 9);
  ASSERT_EQ(nine->items.size(), 9u);
  ASSERT_TRUE(nine->next);
  // The cursor is the key of the last row returned, not of the first row to come. The next page
  // must therefore start strictly after it, or 8 would appear twice.
  EXPECT_EQ(*nine->next, "setup-container:8");
  auto rest = reg.resources(nine->next, 9);
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].id, "setup-container:9");
  EXPECT_FALSE(rest->next);
  // A limit of zero is raised to one rather than giving an empty page, which would leave a paging
  // loop with no key to move on from.
  EXPECT_EQ(reg.resources(std::nullopt, 0)->items.size(), 1u);

  // Composite keys page without loss or repeats.
  std::set<std::pair<std::string, std::string>> seen;
  // Both parts of the key are needed in the cursor. With the resource id alone, a page ending
  // between the two uses of one resource would lose or repeat the second.
  std::optional<vr::ResourceUseKey> cursor;
  int pages = 0;
  do {
    auto p = reg.resource_uses(cursor, 3);
    ASSERT_TRUE(p) << p.error().display();
    // The insert fails on a pair already seen, so a repeated row is caught here; a lost row shows
    // up in the total of 20 after the loop.
    for (const auto& u : p->items) EXPECT_TRUE(seen.insert({u.resource_id, u.workspace}).second);
    cursor = p->next;
    ++pages;
  } while (cursor);
  EXPECT_EQ(seen.size(), 20u);
  // Twenty rows in pages of 3 make six full pages (18 rows) and a seventh with the last 2.
  EXPECT_EQ(pages, 7);
}

TEST_F(RegistryRecords, LimitAboveTheMaximumGivesAThousand) {
  write(reg, [&](vr::Immediate& im) {
    // Five rows more than the largest page, so that the cap and the remainder can both be seen.
    for (int i = 0; i < 1005; ++i) ASSERT_OK(im.append_event("setup.ensure.succeeded", "", i));
  });
  // The request for 5000 is cut to 1000 without an error. A caller must follow next and not take a
  // page shorter than its limit as the end: here 1000 rows come first, then the other 5.
  auto p = reg.setup_ensure_events(std::nullopt, 5000);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->items.size(), 1000u);
  ASSERT_TRUE(p->next);
  auto rest = reg.setup_ensure_events(p->next, 5000);
  EXPECT_EQ(rest->items.size(), 5u);
  EXPECT_FALSE(rest->next);
}

TEST_F(RegistryRecords, BadRowFailsThePageButTheLookAheadRowIsNotDecoded) {
  write(reg, [&](vr::Immediate& im) {
    auto r = resource("setup-container:a", "vorn-setup-a");
    ASSERT_OK(im.put_resource(r));
    ASSERT_OK(im.put_lease({"l1", r.id, 1, std::nullopt, 1, 1, 1}));
    ASSERT_OK(im.put_lease({"l2", r.id, 1, std::nullopt, 1, 1, 1}));
  });
  // Plants a value that the reader rejects, directly in the file, on the row that sorts second.
  raw_exec(path, {"UPDATE leases SET pid = -1 WHERE id = 'l2'"});
  // With a limit of 1, row l2 serves just to show that another page exists. Its bad pid must not
  // spoil a page it is not part of.
  auto first = reg.leases(std::nullopt, 1);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->items.size(), 1u);
  // Now l2 belongs to the page, so the whole call fails. The good row l1 is not returned as a
  // partial result.
  EXPECT_EQ(reg.leases(std::nullopt, 2).error(), vr::Error::bad_row("pid"));
}

TEST_F(RegistryRecords, SetupEnsureEventsAreNewestFirstAndFiltered) {
  // The six events carry the same time, so the newest-first order checked below has to come from
  // the order of insertion, not from the timestamp.
  write(reg, [&](vr::Immediate& im) {
    for (auto kind : {"setup.ensure.succeeded", "setup.done", "manifest.recovery.contract",
                      "manifest.volume_gc.removed", "manifest.volumeXgc.odd", "act.engine.v1:x"})
      ASSERT_OK(im.append_event(kind, "", 1));
  });
  // Two of the six are filtered out: setup.done and the act.engine.v1 event. The other four come
  // back in reverse order of insertion.
  auto p = reg.setup_ensure_events(std::nullopt, 100);
  ASSERT_TRUE(p);
  std::vector<std::string> kinds;
  for (auto& e : p->items) kinds.push_back(e.kind);
  // LIKE's "_" matches any one character, as the listing always did.
  EXPECT_EQ(kinds, (std::vector<std::string>{"manifest.volumeXgc.odd", "manifest.volume_gc.removed",
                                             "manifest.recovery.contract", "setup.ensure.succeeded"}));
}

TEST_F(RegistryRecords, StatusAndLookups) {
  // Taken before the test writes anything, so the counts describe a freshly created registry.
  auto s = reg.status();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (vr::RegistryStatus{std::string(kId), 0, 0, 0, 5, false}));
  write(reg, [&](vr::Immediate& im) {
    ASSERT_OK(im.set_meta("other", "x"));
    ASSERT_OK(im.append_event("manifest.recovery.contract", "c1", 1));
    ASSERT_OK(im.append_event("manifest.recovery.contract", "c2", 2));
    ASSERT_OK(im.append_event("manifest.autostart.disabled", "/w:st", 3));
  });
  // The stored text matters, not the mere presence of the key: yes is not read as a set flag,
  // whereas true is what makes the ordinary writer refuse to open.
  raw_exec(path, {"INSERT INTO meta VALUES ('migration.reconciliation_required', 'yes')"});
  EXPECT_FALSE(reg.status()->reconciliation_required);
  // Zero is raised to one here as well, and the newest detail wins: c2 alone, then c2 before c1
  // with more room.
  EXPECT_EQ(reg.manifest_recovery_contract_details(0).value(), (std::vector<std::string>{"c2"}));
  EXPECT_EQ(reg.manifest_recovery_contract_details(10).value(), (std::vector<std::string>{"c2", "c1"}));
  EXPECT_TRUE(reg.manifest_autostart_intent_disabled("/w:st").value());
  // The event's detail is compared as a whole, so a disabled stack does not affect another stack
  // in the same workspace.
  EXPECT_FALSE(reg.manifest_autostart_intent_disabled("/w:other").value());
  EXPECT_FALSE(get("nothing"));
}

TEST_F(RegistryRecords, ManifestRecoveryContainerActive) {
  auto c = resource("manifest-container:a", "vorn-m-a", "/w", "st", "g1");
  write(reg, [&](vr::Immediate& im) {
    ASSERT_OK(im.put_resource(c));
    ASSERT_OK(im.put_resource_use(use(c, ResourceState::Active)));
  });
  // Identity, stack, generation and workspace stay fixed, so the answers below change with the
  // stored rows and the detail alone.
  auto ask = [&](std::string_view detail) {
    return reg.manifest_recovery_container_active(c.id, c.name, "st", "g1", "/w", detail).value();
  };
  EXPECT_TRUE(ask("/w:st"));
  // The session names the container by its name, not its resource id, and having one makes the
  // answer false although the container and its use are still active.
  write(reg, [&](vr::Immediate& im) { ASSERT_OK(im.put_execution_session({"s", c.name, "docker", 1, {}, {}})); });
  EXPECT_FALSE(ask("/w:st"));
  // Removing the session first leaves the autostart event as the one possible cause of the next
  // false answer.
  write(reg, [&](vr::Immediate& im) { ASSERT_OK(im.delete_execution_session("s")); });
  write(reg, [&](vr::Immediate& im) { ASSERT_OK(im.append_event("manifest.autostart.disabled", "/w:st", 1)); });
  EXPECT_FALSE(ask("/w:st"));
  // The disabling event applies to the detail it was logged with, so asking with another detail
  // still gives true for the same container.
  EXPECT_TRUE(ask("/w:other"));
}

TEST_F(RegistryRecords, CompleteSetupWorkspace) {
  auto shared = resource("setup-container:shared", "vorn-setup-shared", "/a");
  auto own = resource("setup-container:own", "vorn-setup-own", "/a");
  write(reg, [&](vr::Immediate& im) {
    // With no uses in the workspace the call succeeds with zero counts, and the empty event list
    // below shows that it logs nothing either.
    EXPECT_EQ(im.complete_setup_workspace("/a", 5).value(), (vr::SetupDoneResult{0, 0}));
  });
  EXPECT_TRUE(event_kinds().empty());
  write(reg, [&](vr::Immediate& im) {
    ASSERT_OK(im.put_resource(shared));
    ASSERT_OK(im.put_resource(own));
    ASSERT_OK(im.put_resource_use(use(shared, ResourceState::Active)));
    // This second use, from another workspace, is what must keep the shared container active when
    // /a is finished.
    ASSERT_OK(im.put_resource_use(use(shared, ResourceState::Active, "/b")));
    ASSERT_OK(im.put_resource_use(use(own, ResourceState::Active)));
  });
  write(reg, [&](vr::Immediate& im) {
    // The first count is of uses, the second of resources. Both uses in /a are finished, but just
    // one container is, since shared is still held by /b: hence 2 and 1.
    EXPECT_EQ(im.complete_setup_workspace("/a", 7).value(), (vr::SetupDoneResult{2, 1}));
  });
  EXPECT_EQ(get("vorn-setup-shared")->state, ResourceState::Active);
  EXPECT_EQ(get("vorn-setup-own")->state, ResourceState::Done);
  // The time passed to the call, 7, becomes the last_used of the finished resource.
  EXPECT_EQ(get("vorn-setup-own")->last_used, 7);
  // One event stands for the whole completion, not one per use or resource.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"setup.done"}));
}

// A finished workspace completes its stacks as well as its setup: their
// containers, images and warm spec volumes; a stack's durable volume waits
// for its explicit release, and another workspace's stack is left alone.
TEST_F(RegistryRecords, CompleteSetupWorkspaceFinishesItsStacks) {
  auto container = resource("manifest-container:st:vorn-setup-m", "vorn-setup-m", "/a", "st");
  // An image completes even though it is pinned. Pinned retention holds back the spec volume
  // below, but not an image.
  auto image = resource("manifest-image:sha256:1", "manifest-image:sha256:1", "/a", "st", "sha256:1",
                        ResourceKind::Image, ResourceScope::Machine, ResourceState::Active, Retention::Pinned);
  auto warm = resource("manifest-volume:w", "vorn-v-spec-w", "/a", "st", "g1", ResourceKind::Volume,
                       ResourceScope::Spec);
  auto durable = resource("manifest-volume:d", "vorn-v-stack-d", "/a", "st", "g1", ResourceKind::Volume,
                          ResourceScope::Stack);
  // Has the same scope as the warm volume and differs in retention, so its staying active must
  // come from the pin.
  auto pinned = resource("manifest-volume:p", "vorn-v-spec-p", "/a", "st", "g1", ResourceKind::Volume,
                         ResourceScope::Spec, ResourceState::Active, Retention::Pinned);
  // Uses the same stack name in another workspace, so matching by stack alone would wrongly finish
  // it.
  auto elsewhere = resource("manifest-container:st:vorn-setup-e", "vorn-setup-e", "/b", "st");
  write(reg, [&](vr::Immediate& im) {
    for (const auto* r : {&container, &image, &warm, &durable, &pinned, &elsewhere}) {
      ASSERT_OK(im.put_resource(*r));
      ASSERT_OK(im.put_resource_use(use(*r, ResourceState::Active)));
    }
  });
  write(reg, [&](vr::Immediate& im) {
    // The container, the image and the warm volume have one use apiece and nobody else holds them,
    // so three uses and three resources are finished.
    EXPECT_EQ(im.complete_setup_workspace("/a", 7).value(), (vr::SetupDoneResult{3, 3}));
  });
  EXPECT_EQ(get("vorn-setup-m")->state, ResourceState::Done);
  EXPECT_EQ(get(image.name, ResourceKind::Image)->state, ResourceState::Done);
  EXPECT_EQ(get("vorn-v-spec-w", ResourceKind::Volume)->state, ResourceState::Done);
  EXPECT_EQ(get("vorn-v-stack-d", ResourceKind::Volume)->state, ResourceState::Active);
  EXPECT_EQ(get("vorn-v-spec-p", ResourceKind::Volume)->state, ResourceState::Active);
  EXPECT_EQ(get("vorn-setup-e")->state, ResourceState::Active);
  // Collection then offers the container and image, and the warm volume.
  auto setup = reg.setup_gc_preview("/a", std::nullopt, 10);
  ASSERT_TRUE(setup) << setup.error().display();
  ASSERT_EQ(setup->page.items.size(), 2u);
  EXPECT_EQ(setup->page.items[0].id, container.id);
  EXPECT_EQ(setup->page.items[1].id, image.id);
  auto volumes = reg.manifest_volume_gc_preview("/a", std::nullopt, 10);
  ASSERT_TRUE(volumes) << volumes.error().display();
  ASSERT_EQ(volumes->page.items.size(), 1u);
  EXPECT_EQ(volumes->page.items[0].id, warm.id);
  // The durable and the pinned volume are both still active. The pinned one is counted here by its
  // state and not as protected by policy.
  EXPECT_EQ(volumes->protected_not_retired, 2u);
}

TEST_F(RegistryRecords, RetirePriorGenerations) {
  auto old_c = resource("setup-container:old", "vorn-setup-old", "/w", "setup", "g1");
  auto shared = resource("setup-container:shared", "vorn-setup-shared", "/w", "setup", "g1");
  auto vol_old = resource("manifest-volume:o", "vorn-v-spec-o", "/w", "st", "g1", ResourceKind::Volume,
                          ResourceScope::Spec);
  auto vol_keep = resource("manifest-volume:k", "vorn-v-spec-k", "/w", "st", "g1", ResourceKind::Volume,
                           ResourceScope::Spec);
  auto vol_pinned = resource("manifest-volume:p", "vorn-v-p", "/w", "st", "g1", ResourceKind::Volume,
                             ResourceScope::Spec, ResourceState::Active, Retention::Pinned);
  auto vol_stack = resource("manifest-volume:s", "vorn-v-s", "/w", "st", "g1", ResourceKind::Volume,
                            ResourceScope::Stack);
  // A guest sits in the stack like a container and is expected to retire through the manifest
  // container call below.
  auto guest = resource("manifest-guest:q", "vorn-setup-q", "/w", "st", "g1");
  write(reg, [&](vr::Immediate& im) {
    for (const auto* r : {&old_c, &shared, &vol_old, &vol_keep, &vol_pinned, &vol_stack, &guest}) {
      ASSERT_OK(im.put_resource(*r));
      ASSERT_OK(im.put_resource_use(use(*r, ResourceState::Active)));
    }
    // A use from another workspace keeps this container active although its generation is the old
    // one.
    ASSERT_OK(im.put_resource_use(use(shared, ResourceState::Active, "/elsewhere")));
  });
  write(reg, [&](vr::Immediate& im) {
    // The old container belongs to stack setup, so retiring stack manifest must leave it alone
    // even though its generation g1 differs from g2.
    ASSERT_OK(im.retire_prior_setup_container_generations("/w", "manifest", "g2"));
  });
  EXPECT_EQ(get("vorn-setup-old")->state, ResourceState::Active);
  write(reg, [&](vr::Immediate& im) {
    ASSERT_OK(im.retire_prior_setup_container_generations("/w", "setup", "g2"));
    ASSERT_OK(im.retire_prior_manifest_container_generations("/w", "st", "g2"));
    // Volumes are spared by a list of names to keep, not by generation: both spec volumes are g1,
    // and the one listed survives. Naming it twice does no harm.
    ASSERT_OK(im.retire_prior_manifest_warm_spec_volume_generations("/w", "st", {"vorn-v-spec-k", "vorn-v-spec-k"}));
  });
  EXPECT_EQ(get("vorn-setup-old")->state, ResourceState::Retired);
  EXPECT_EQ(get("vorn-setup-shared")->state, ResourceState::Active);
  EXPECT_EQ(get("vorn-setup-q")->state, ResourceState::Retired);
  EXPECT_EQ(get("vorn-v-spec-o", ResourceKind::Volume)->state, ResourceState::Retired);
  EXPECT_EQ(get("vorn-v-spec-k", ResourceKind::Volume)->state, ResourceState::Active);
  // Pinned retention and stack scope both keep a volume out of this retirement, though neither
  // name is on the keep list.
  EXPECT_EQ(get("vorn-v-p", ResourceKind::Volume)->state, ResourceState::Active);
  EXPECT_EQ(get("vorn-v-s", ResourceKind::Volume)->state, ResourceState::Active);
  for (const auto& u : uses()) {
    // Uses follow their resource. The use of shared in /w stays active too, unlike on completing a
    // workspace, where this workspace's use is finished even if another one holds the resource.
    const bool retired = u.resource_id == old_c.id || u.resource_id == guest.id || u.resource_id == vol_old.id;
    EXPECT_EQ(u.state, retired ? ResourceState::Retired : ResourceState::Active) << u.resource_id << u.workspace;
  }
}

TEST_F(RegistryRecords, SetupCollectionCandidatesCountsAndFinalize) {
  auto ok = resource("setup-container:ok", "vorn-setup-ok", "/w", "setup", "g1", ResourceKind::Container,
                     ResourceScope::Machine, ResourceState::Retired);
  // Copies of a collectable container, changed below in one respect apiece, so that each falls
  // into a known group of the preview.
  auto leased = ok, session = ok, two_stacks = ok, no_use = ok, guest = ok, active = ok, foreign = ok;
  leased.id = "setup-container:leased", leased.name = "vorn-setup-leased";
  session.id = "setup-container:session", session.name = "vorn-setup-session";
  two_stacks.id = "setup-container:two", two_stacks.name = "vorn-setup-two";
  no_use.id = "setup-container:none", no_use.name = "vorn-setup-none";
  // The guest has a stack name of its own and is still a candidate, so guests are not tied to the
  // setup stack.
  guest.id = "manifest-guest:g", guest.name = "vorn-setup-g", guest.stack = "anything";
  active.id = "setup-container:active", active.name = "vorn-setup-active", active.state = ResourceState::Active;
  // The id looks managed but the name lacks the prefix the others share, which puts it among the
  // unmanaged.
  foreign.id = "setup-container:foreign", foreign.name = "other-name";
  write(reg, [&](vr::Immediate& im) {
    for (const auto* r : {&ok, &leased, &session, &two_stacks, &no_use, &guest, &active, &foreign}) {
      ASSERT_OK(im.put_resource(*r));
      // Compares addresses, because the loop walks pointers to the local variables; no_use is the
      // one left without a use.
      if (r != &no_use) ASSERT_OK(im.put_resource_use(use(*r, r->state)));
    }
    // A second use under a different stack makes it unclear which stack the container belongs to,
    // so it is protected.
    ASSERT_OK(im.put_resource_use(use(two_stacks, ResourceState::Retired, "", "other")));
    ASSERT_OK(im.put_lease({"l", leased.id, 1, std::nullopt, 1, 1, 1}));
    ASSERT_OK(im.put_execution_session({"s", session.name, "docker", 1, {}, {}}));
  });
  // The limit of zero gives one item, and the counts checked further down come from this same
  // call. They therefore cover the whole workspace and not just the page.
  auto p = reg.setup_gc_preview("/w", std::nullopt, 0);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->page.items.size(), 1u);
  EXPECT_EQ(p->page.items[0].id, "manifest-guest:g");
  ASSERT_TRUE(p->page.next);
  auto p2 = reg.setup_gc_preview("/w", p->page.next, 10);
  ASSERT_EQ(p2->page.items.size(), 1u);
  EXPECT_EQ(p2->page.items[0].id, "setup-container:ok");
  EXPECT_FALSE(p2->page.next);
  EXPECT_EQ(p->protected_not_retired, 1u);
  // The two are the container with uses in two stacks and the one with none. Together the eight
  // resources are accounted for: 2 candidates, 1 active, 2 ambiguous, 1 leased, 1 in a session and
  // 1 unmanaged.
  EXPECT_EQ(p->protected_ambiguous_use, 2u);
  EXPECT_EQ(p->protected_lease, 1u);
  EXPECT_EQ(p->protected_session, 1u);
  EXPECT_EQ(p->excluded_unmanaged, 1u);

  EXPECT_TRUE(reg.setup_gc_candidate("/w", ok.id, ok.name, "g1").value());
  // The generation must match the stored one, so a decision based on an older or newer view of the
  // container is refused.
  EXPECT_FALSE(reg.setup_gc_candidate("/w", ok.id, ok.name, "g2").value());
  write(reg, [&](vr::Immediate& im) {
    // Finalizing checks the conditions again inside the write transaction. A lease or an unmanaged
    // name gives false, not an error, and leaves the transaction usable for the calls that follow.
    EXPECT_FALSE(im.finalize_setup_gc_candidate("/w", leased.id, 9, leased.name, "g1", "setup.gc.removed").value());
    EXPECT_FALSE(im.finalize_setup_gc_candidate("/w", foreign.id, 9, foreign.name, "g1", "setup.gc.removed").value());
    EXPECT_TRUE(im.confirm_setup_retired_container_stopped("/w", ok.id, 9, ok.name, "g1").value());
    EXPECT_TRUE(im.finalize_setup_gc_candidate("/w", ok.id, 9, ok.name, "g1", "setup.gc.removed").value());
  });
  EXPECT_FALSE(get(ok.name));
  // Finalizing removes the uses together with the resource row, so none is left pointing at a
  // missing parent.
  for (const auto& u : uses()) EXPECT_NE(u.resource_id, ok.id);
  // Two events for the accepted calls; the two refusals above logged nothing.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"setup.ensure.retired_stopped", "setup.gc.removed"}));
}

// What a finished workspace leaves is collectable like a retired
// generation: its containers, then the images that no unfinished use names
// (shared content is kept while another workspace still uses it).
TEST_F(RegistryRecords, FinishedWorkspaceIsCollected) {
  // An image's name equals its id and its generation is the digest. The lookup that decides on
  // candidates relies on the first of these, as bare shows.
  auto image_of = [](std::string digest, std::string workspace) {
    const std::string id = "setup-image:sha256:" + digest;
    return resource(id, id, std::move(workspace), "setup", "sha256:" + digest, ResourceKind::Image,
                    ResourceScope::Machine, ResourceState::Active, Retention::Pinned);
  };
  auto container = resource("setup-container:setup:vorn-setup-d", "vorn-setup-d");
  auto image = image_of("1", "/w");
  auto shared = image_of("2", "/w");
  auto bare = image_of("3", "/w");
  // Breaks the rule that name and id are equal, and so must never be offered.
  bare.name = "vorn-setup-not-its-id";
  auto other = resource("setup-container:setup:vorn-setup-o", "vorn-setup-o", "/other");
  auto other_image = image_of("4", "/other");
  write(reg, [&](vr::Immediate& im) {
    for (const auto* r : {&container, &image, &shared, &bare, &other, &other_image}) {
      ASSERT_OK(im.put_resource(*r));
      ASSERT_OK(im.put_resource_use(use(*r, ResourceState::Active)));
    }
    // The two cross uses test sharing from both sides: shared belongs to /w and is used by /other,
    // while other_image belongs to /other and is used by /w.
    ASSERT_OK(im.put_resource_use(use(shared, ResourceState::Active, "/other")));
    ASSERT_OK(im.put_resource_use(use(other_image, ResourceState::Active, "/w")));
  });
  auto before = reg.setup_gc_preview("/w", std::nullopt, 10);
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_TRUE(before->page.items.empty());
  // Just the container is counted. The active images are neither offered nor included in this
  // number.
  EXPECT_EQ(before->protected_not_retired, 1u);

  write(reg, [&](vr::Immediate& im) { ASSERT_OK(im.complete_setup_workspace("/w", 7)); });
  auto p = reg.setup_gc_preview("/w", std::nullopt, 10);
  ASSERT_TRUE(p) << p.error().display();
  std::vector<std::string> ids;
  for (const auto& c : p->page.items) ids.push_back(c.id);
  // No candidates: the image another workspace still uses (either way
  // round), and the row not named by its id.
  EXPECT_EQ(ids, (std::vector<std::string>{container.id, image.id}));
  EXPECT_EQ(p->protected_not_retired, 0u);
  EXPECT_TRUE(reg.setup_gc_candidate("/w", image.id, image.name, image.generation).value());
  // The image has no use in /other, so it is not that workspace's to collect, although it is a
  // candidate in /w.
  EXPECT_FALSE(reg.setup_gc_candidate("/other", image.id, image.name, image.generation).value());
  // A retired container is stopped, then removed, then its image.
  write(reg, [&](vr::Immediate& im) {
    EXPECT_TRUE(im.confirm_setup_retired_container_stopped("/w", container.id, 9, container.name, "g1").value());
    EXPECT_TRUE(
        im.finalize_setup_gc_candidate("/w", container.id, 9, container.name, "g1", "setup.gc.removed").value());
    EXPECT_TRUE(
        im.finalize_setup_gc_candidate("/w", image.id, 9, image.name, image.generation, "setup.gc.removed").value());
  });
  EXPECT_FALSE(get(container.name));
  EXPECT_FALSE(get(image.name, ResourceKind::Image));
  auto details = reg.connection().query("SELECT detail FROM events WHERE kind='setup.gc.removed' ORDER BY id", {},
                                        10, 4096);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 2u);
  // The event kind comes from the caller and is the same for both; the detail is chosen by what
  // was removed, a container or an image.
  EXPECT_EQ(std::get<std::string>((*details)[0][0]), "retired_managed_setup_container");
  EXPECT_EQ(std::get<std::string>((*details)[1][0]), "finished_managed_setup_image");

  // When the other workspace is finished too, the shared image is its
  // candidate as well as this one's.
  write(reg, [&](vr::Immediate& im) { ASSERT_OK(im.complete_setup_workspace("/other", 8)); });
  auto after = reg.setup_gc_preview("/w", std::nullopt, 10);
  ASSERT_TRUE(after);
  ids.clear();
  for (const auto& c : after->page.items) ids.push_back(c.id);
  // Once /other has finished, no unfinished use is left on either image. The second belongs to
  // /other and is offered here through its use in /w, while bare is still left out.
  EXPECT_EQ(ids, (std::vector<std::string>{shared.id, other_image.id}));
}

TEST_F(RegistryRecords, ManifestVolumeCollectionAndRelease) {
  auto vol = [](std::string key, std::string name, ResourceState st, ResourceScope sc, Retention ret) {
    return resource("manifest-volume:" + key, std::move(name), "/w", "st", "g1", ResourceKind::Volume, sc, st, ret);
  };
  // The one volume that meets the conditions for collection: retired, spec scope, warm and without
  // an intent. The next two differ from it by a pin and by a pending creation intent.
  auto gc = vol("gc", "vorn-v-spec-gc", ResourceState::Retired, ResourceScope::Spec, Retention::Warm);
  auto pinned = vol("pin", "vorn-v-spec-pin", ResourceState::Retired, ResourceScope::Spec, Retention::Pinned);
  auto intended = vol("int", "vorn-v-spec-int", ResourceState::Retired, ResourceScope::Spec, Retention::Warm);
  auto durable = vol("dur", "vorn-v-dur", ResourceState::Active, ResourceScope::Stack, Retention::Warm);
  auto durable_intent = vol("dur2", "vorn-v-dur2", ResourceState::Active, ResourceScope::Machine, Retention::Warm);
  write(reg, [&](vr::Immediate& im) {
    for (const auto* r : {&gc, &pinned, &intended, &durable, &durable_intent}) {
      ASSERT_OK(im.put_resource(*r));
      ASSERT_OK(im.put_resource_use(use(*r, r->state)));
    }
    // Intents are tied to volumes by name. The one for durable_intent says spec scope while the
    // volume has machine scope, and it still blocks the release.
    for (auto name : {intended.name, durable_intent.name})
      ASSERT_OK(im.put_volume_creation_intent({name, {}, "st", "g1", ResourceScope::Spec, "/w"}));
  });
  auto p = reg.manifest_volume_gc_preview("/w", std::nullopt, 10);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->page.items.size(), 1u);
  EXPECT_EQ(p->page.items[0].id, gc.id);
  // The five volumes add up: one candidate, two still active, one held by its pin and one by its
  // intent.
  EXPECT_EQ(p->protected_not_retired, 2u);
  EXPECT_EQ(p->protected_policy, 1u);
  EXPECT_EQ(p->protected_intent, 1u);
  // Release is the separate way out for durable volumes that are still active, which collection
  // counts as protected. The one with an intent is missing from the list.
  auto rel = reg.manifest_volume_release_preview("/w", std::nullopt, 10);
  ASSERT_TRUE(rel);
  ASSERT_EQ(rel->items.size(), 1u);
  EXPECT_EQ(rel->items[0].id, durable.id);
  EXPECT_FALSE(reg.manifest_volume_release_candidate("/w", durable_intent.id, durable_intent.name, "g1").value());
  write(reg, [&](vr::Immediate& im) {
    EXPECT_TRUE(im.finalize_manifest_volume_gc_candidate("/w", gc.id, 1, gc.name, "g1", "manifest.volume_gc.removed")
                    .value());
    // The refusal comes back as false and the row stays, as the last check of this test confirms.
    EXPECT_FALSE(im.finalize_manifest_volume_gc_candidate("/w", intended.id, 1, intended.name, "g1",
                                                          "manifest.volume_gc.removed")
                     .value());
    // Takes the durable volume straight from active to removed, with no retirement in between.
    EXPECT_TRUE(im.finalize_manifest_volume_release_candidate("/w", durable.id, 1, durable.name, "g1",
                                                              "manifest.volume_release.removed")
                    .value());
  });
  EXPECT_FALSE(get(gc.name, ResourceKind::Volume));
  EXPECT_FALSE(get(durable.name, ResourceKind::Volume));
  EXPECT_TRUE(get(intended.name, ResourceKind::Volume));
}

TEST_F(RegistryRecords, MissingSetupContainerRepair) {
  auto c = resource("setup-container:m", "vorn-setup-m");
  auto mixed = resource("setup-container:x", "vorn-setup-x");
  write(reg, [&](vr::Immediate& im) {
    ASSERT_OK(im.put_resource(c));
    ASSERT_OK(im.put_resource_use(use(c, ResourceState::Active)));
    ASSERT_OK(im.put_resource(mixed));
    ASSERT_OK(im.put_resource_use(use(mixed, ResourceState::Active)));
    // A second use in generation g0 means that the container cannot be tied to g1 alone, which
    // rules out a repair.
    ASSERT_OK(im.put_resource_use(use(mixed, ResourceState::Active, "", "", "g0")));
  });
  EXPECT_TRUE(reg.setup_missing_repair_candidate("/w", c.id, c.name, "g1").value());
  write(reg, [&](vr::Immediate& im) {
    // Repair retires the row and does not delete it, so the container can still be looked up
    // afterwards.
    EXPECT_EQ(im.repair_missing_setup_container("/w", c.id, 3, c.name, "g1").value(),
              vr::SetupMissingRepairOutcome::Repaired);
  });
  EXPECT_EQ(get(c.name)->state, ResourceState::Retired);
  EXPECT_FALSE(reg.setup_missing_repair_candidate("/w", c.id, c.name, "g1").value());
  auto im = reg.begin_immediate();
  ASSERT_TRUE(im);
  // A repeat is told apart from a container that never qualified, so a caller that retries can
  // treat it as done.
  EXPECT_EQ(im->repair_missing_setup_container("/w", c.id, 4, c.name, "g1").value(),
            vr::SetupMissingRepairOutcome::AlreadyRepaired);
  EXPECT_EQ(im->repair_missing_setup_container("/w", mixed.id, 4, mixed.name, "g1").value(),
            vr::SetupMissingRepairOutcome::NotCandidate);
  // The repeated and the refused call add no event; the single one comes from the first repair.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"setup.reconcile.missing_repaired"}));
}

TEST_F(RegistryRecords, SetupReconcileReadsStayInTheirWorkspaceAndStack) {
  write(reg, [&](vr::Immediate& im) {
    ASSERT_OK(im.put_resource(resource("setup-container:a", "vorn-setup-a")));
    ASSERT_OK(im.put_resource(resource("setup-container:b", "vorn-setup-b")));
    // This container is in another workspace and the next is in another stack. Neither may appear
    // in the pages read below.
    ASSERT_OK(im.put_resource(resource("setup-container:c", "vorn-setup-c", "/other")));
    ASSERT_OK(im.put_resource(resource("manifest-container:d", "vorn-d", "/w", "st")));
    // One image more than a page can hold. The ids run from 1000 to 2000, so they have equal
    // length and sort as text in the same order as the numbers.
    for (int i = 0; i < 1001; ++i)
      ASSERT_OK(im.put_resource(resource("setup-image:" + std::to_string(1000 + i), "img" + std::to_string(i), "/w",
                                         "setup", "g1", ResourceKind::Image)));
  });
  auto p = reg.setup_reconcile_containers("/w", std::nullopt, 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(p->items[0].id, "setup-container:a");
  // The cursor leads from a to b and then ends, which shows that c and d were filtered out and not
  // merely pushed to a later page.
  auto p2 = reg.setup_reconcile_containers("/w", p->next, 10);
  ASSERT_EQ(p2->items.size(), 1u);
  EXPECT_EQ(p2->items[0].id, "setup-container:b");
  EXPECT_FALSE(p2->next);
  auto images = reg.setup_reconcile_images("/w");
  ASSERT_TRUE(images) << images.error().display();
  EXPECT_EQ(images->items.size(), 1000u);
  // The thousandth id counting from 1000 is 1999. Image 2000 is left over, so next is set and the
  // caller can tell that the list was cut short.
  EXPECT_EQ(images->items.back().id, "setup-image:1999");
  EXPECT_TRUE(images->next);
}
