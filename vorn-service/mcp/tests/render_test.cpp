// The renderers from records: member sets and their written order, null for
// absent and non-finite values, exact integers above 2^53, and paths that
// are not UTF-8.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_core/json_writer.hpp"
#include "vorn_service/mcp/render.hpp"

namespace {

using nlohmann::json;
namespace render = vorn_service::mcp::render;
namespace wire = vorn_service::wire;
namespace client = vorn_service::client;

// Expected texts below are compared byte for byte, so everything goes through the sorted writer,
// which gives members in key order whatever order a renderer added them in.
std::string written(const json& v) { return vorn_core::json::dump_sorted(v); }

// 9007199254740993 is the first positive integer a double cannot hold. A value that passed through
// a double would come out as 9007199254740992, so the last digit in the expected texts shows that
// the integer stayed an integer.
constexpr std::uint64_t kAbove53 = (1ull << 53) + 1;
// JSON has no notation for NaN or the infinities; the page test expects null wherever one of these
// is given as a time.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Render, HealthAndJobs) {
  EXPECT_EQ(written(render::doctor_json(client::DoctorReport::daemon_unavailable())),
            R"({"client_version":null,"daemon":"unavailable","engine":"unavailable","registry":"unavailable","server_version":null})");
  // The initialiser is positional: registry_id, schema_version, resources, leases, sessions,
  // reconciliation_required. The numbers all differ, so two swapped fields would change the text.
  EXPECT_EQ(written(render::status_json(client::Status{"r", 3, kAbove53, 1, 2, true})),
            R"({"leases":1,"reconciliation_required":true,"registry_id":"r","resources":9007199254740993,"schema_version":3,"sessions":2})");
  // The state arrives capitalised and is written in lower case. An absent error keeps its member,
  // as null, so a reader finds the same three keys for every job.
  EXPECT_EQ(written(render::job_json(client::JobStatus{kAbove53, "Succeeded", std::nullopt})),
            R"({"error":null,"job_id":9007199254740993,"state":"succeeded"})");
  EXPECT_EQ(written(render::job_json(client::JobStatus{1, "Failed", "exit status 3"})),
            R"({"error":"exit status 3","job_id":1,"state":"failed"})");
  // The three diagnostics that may carry a credential go out redacted.
  EXPECT_EQ(written(render::job_json(client::JobStatus{2, "Failed", "clone of https://me:pw@example.test/r failed"})),
            R"({"error":"clone of https://[redacted]@example.test/r failed","job_id":2,"state":"failed"})");
  // The three cursors are neighbours, ending in 993, 994 and 995. As doubles the first and last
  // would become 992 and 996. In the second line only the value after "token=" is replaced; the
  // words behind it stay.
  client::JobLogPage page;
  page.records = {{kAbove53, "line one"}, {kAbove53 + 1, "token=abc is not shown"}};
  page.retained_from = 4;
  page.next = kAbove53 + 2;
  page.gap = true;
  EXPECT_EQ(written(render::log_page_json(page)),
            R"({"gap":true,"next":9007199254740995,"records":[{"cursor":9007199254740993,"line":"line one"},)"
            R"({"cursor":9007199254740994,"line":"token=[redacted] is not shown"}],"retained_from":4})");
  // For an empty log page next is the number 0, not null as in the resource and event pages below.
  EXPECT_EQ(written(render::log_page_json(client::JobLogPage{})), R"({"gap":false,"next":0,"records":[],"retained_from":0})");
}

TEST(Render, PagesWithTimesThatAreNotFinite) {
  client::RegistryResourcePage resources;
  // Positional again: id, kind, name, stack, generation, state, retention, created_at, last_used.
  // Between them the two rows put a finite time, NaN and both infinities through the time members.
  resources.records = {{"id1", "container", "n", "s", "g", "active", "disposable", 1.5, kNaN},
                       {"id2", "volume", "v", "s", "g", "retired", "pinned", kInf, -kInf}};
  resources.next = kAbove53;
  EXPECT_EQ(written(render::resource_page_json(resources)),
            R"({"next":9007199254740993,"records":[)"
            R"({"created_at":1.5,"generation":"g","id":"id1","kind":"container","last_used":null,"name":"n","retention":"disposable","stack":"s","state":"active"},)"
            R"({"created_at":null,"generation":"g","id":"id2","kind":"volume","last_used":null,"name":"v","retention":"pinned","stack":"s","state":"retired"}]})");
  EXPECT_EQ(written(render::resource_page_json({})), R"({"next":null,"records":[]})");

  wire::SetupEnsureEventPageReply events;
  // The fields are cursor, at, kind and detail, and the reply's events go out under "records",
  // like the other pages. Redaction keeps the scheme word "Bearer" and replaces only what follows
  // it.
  events.events = {{7, kNaN, "ensured", "detail text"}, {kAbove53, 2.25, "failed", "Authorization: Bearer abc"}};
  EXPECT_EQ(written(render::setup_ensure_event_page_json(events)),
            R"({"next":null,"records":[{"at":null,"cursor":7,"detail":"detail text","kind":"ensured"},)"
            R"({"at":2.25,"cursor":9007199254740993,"detail":"Authorization: Bearer [redacted]","kind":"failed"}]})");
}

TEST(Render, PreviewsAndOutcomes) {
  wire::SetupGcPreviewReply gc;
  // The scalar counters are gathered under "counts", while candidates and next stay at the top
  // level. Each counter gets its own value so that a mix-up between them shows.
  gc.candidates = {{"i", "n", "g", "retired_managed_setup_container", "sgc1-aa"}};
  gc.next = 3;
  gc.protected_not_retired = 1;
  gc.protected_ambiguous_use = 2;
  gc.protected_lease = 3;
  gc.protected_session = 4;
  gc.excluded_unmanaged = kAbove53;
  EXPECT_EQ(written(render::setup_gc_preview_json(gc)),
            R"({"candidates":[{"generation":"g","id":"i","name":"n","reason":"retired_managed_setup_container","token":"sgc1-aa"}],)"
            R"("counts":{"excluded_unmanaged":9007199254740993,"protected_ambiguous_use":2,"protected_lease":3,"protected_not_retired":1,"protected_session":4},"next":3})");

  wire::ManifestVolumePreviewReply volumes;
  // Only two counters are set; the others must still be written, as 0. This preview also has the
  // policy and intent counters and a preview_only member, which the setup preview above lacks.
  volumes.protected_policy = 5;
  volumes.protected_intent = 6;
  EXPECT_EQ(written(render::manifest_volume_gc_preview_json(volumes)),
            R"({"candidates":[],"counts":{"excluded_unmanaged":0,"protected_ambiguous_use":0,"protected_intent":6,)"
            R"("protected_lease":0,"protected_not_retired":0,"protected_policy":5,"protected_session":0},"next":null,"preview_only":true})");

  wire::SetupReconcilePreviewReply reconcile;
  // A record with no token to offer still has its repair_token member, written as null.
  reconcile.records = {{"i", "n", "g", "missing", "srm1-bb"}, {"j", "m", "h", "matching_running", ""}};
  EXPECT_EQ(written(render::setup_reconcile_preview_json(reconcile)),
            R"({"next":null,"preview_only":true,"records":[)"
            R"({"drift":"missing","generation":"g","id":"i","name":"n","repair_token":"srm1-bb"},)"
            R"({"drift":"matching_running","generation":"h","id":"j","name":"m","repair_token":null}]})");

  // The braces fill the reply in field order, removed first, while the text is in key order, so
  // the two booleans appear the other way round.
  EXPECT_EQ(written(render::setup_gc_apply_json({true, false})), R"({"reconciled_missing":false,"removed":true})");
  EXPECT_EQ(written(render::setup_stop_retired_json({false, true})), R"({"already_stopped":true,"stopped":false})");
  EXPECT_EQ(written(render::setup_reconcile_repair_missing_json({true, true})),
            R"({"already_repaired":true,"repaired":true})");
  EXPECT_EQ(written(render::setup_done_json(wire::SetupDoneReply{2, kAbove53})),
            R"({"resources_completed":9007199254740993,"uses_completed":2})");
}

TEST(Render, SetupPlans) {
  // asset_root and task_names are left unset here: the absent path becomes null and the empty list
  // becomes [], so neither member is dropped.
  vorn_setup::SetupPlan pinned;
  pinned.source_kind = vorn_setup::SetupSourceKind::Https;
  pinned.content_sha256 = std::string(64, 'a');
  pinned.workspace = "/w";
  pinned.app_source = vorn_setup::PlanPinnedImage{"img@sha256:00"};
  EXPECT_EQ(written(render::setup_plan_json(pinned)),
            R"({"action":"plan","app_source":{"image":"img@sha256:00","kind":"pinned_image"},"applied":false,)"
            R"("asset_root":null,"content_sha256":")" + std::string(64, 'a') +
                R"(","schema_version":1,"source_kind":"https","task_names":[],"workspace":"/w"})");

  vorn_setup::SetupPlan inline_plan;
  // A POSIX path is just bytes and need not be UTF-8. Here 0xff and 0xfe can never occur in UTF-8,
  // and 0xc3 begins a two-byte sequence that is cut off.
  inline_plan.workspace = std::string("/w/\xff\xfe-bad");
  inline_plan.asset_root = std::string("/s/assets/\xc3");
  inline_plan.task_names = {"b", "a"};
  inline_plan.app_source = vorn_setup::PlanInlineDockerfile{"/s/assets/Dockerfile"};
  // The object is const, so operator[] below cannot insert a missing member; each key looked up
  // has to exist already.
  const json out = render::setup_plan_json(inline_plan);
  // Each offending byte becomes one U+FFFD, which is EF BF BD in UTF-8: two bad bytes give two
  // replacements and the lone 0xc3 gives one.
  EXPECT_EQ(out["workspace"], "/w/\xef\xbf\xbd\xef\xbf\xbd-bad");
  EXPECT_EQ(out["asset_root"], "/s/assets/\xef\xbf\xbd");
  EXPECT_EQ(out["source_kind"], "local_file");
  // Key ordering applies to object members only. An array keeps its given order, so "b" stays
  // before "a".
  EXPECT_EQ(out["task_names"], json::array({"b", "a"}));
  EXPECT_EQ(out["app_source"], (json{{"dockerfile_path", "/s/assets/Dockerfile"}, {"kind", "inline_dockerfile"}}));
  // The text the server writes is valid, so the answer line always goes out.
  EXPECT_NO_THROW((void)out.dump());
}

TEST(Render, ComposePlanMembersAreKeyOrderedAtEveryLevel) {
  // The labels are given as z then a, so the check at the end can tell sorted output from input
  // order.
  auto plan = vorn_core::compose::parse_and_plan_compose_yaml(
      "name: demo\nservices:\n  web:\n    image: nginx:1\n    labels:\n      z: \"1\"\n      a: \"2\"\n");
  ASSERT_TRUE(plan);
  // Copied first because the plan is moved into the renderer on the next line and must not be read
  // after that.
  const std::string normalized = plan->normalized_json;
  const json out = render::compose_plan_json(std::move(*plan));
  const std::string text = written(out);
  // Only the start is compared, so the digest's hex digits are not fixed here; its "sha256:"
  // prefix is.
  EXPECT_TRUE(text.starts_with(R"({"action":"compose_plan","applied":false,"digest":"sha256:)")) << text;
  EXPECT_EQ(out["normalized_json"], normalized);
  // A section missing from the YAML is an empty object, while a missing scalar such as version is
  // null.
  EXPECT_EQ(out["document"]["volumes"], json::object());
  EXPECT_EQ(out["document"]["name"], "demo");
  EXPECT_TRUE(out["document"]["version"].is_null());
  EXPECT_EQ(written(out["document"]["services"]["web"]["labels"]), R"({"a":"2","z":"1"})");
}

}  // namespace
