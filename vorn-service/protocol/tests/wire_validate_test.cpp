// The request field validators: every refusal with its fixed text, checks in
// their order, and the boundaries of each rule.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_service/diagnostics_validate.hpp"
#include "vorn_service/wire_validate.hpp"
#include "vorn_test/support.hpp"
#include "vorn_service/wire_validate_detail.hpp"

namespace vorn_service {
namespace {

using wire::Request;
namespace wv = wire_validate;
namespace dv = diagnostics_validate;

// "" means the check passes.
std::string outcome(const std::expected<void, Error>& check) {
  if (check) return "";
  // A Protocol error is reduced to its fixed text so that the tables can compare it directly. An
  // error of another kind falls back to its display form, which then appears in the failure
  // message.
  const auto* p = check.error().get<Error::Protocol>();
  return p ? std::string(p->text) : check.error().display();
}

// One row of a validator table: a change to a valid base request and the refusal it must cause.
struct Case {
  const char* label;
  std::function<void(Request&)> change;
  std::string expected;  // "" = passes
};

// Each case starts from a fresh copy of the base, so a row sees its own change and nothing from
// earlier rows. To show which of two checks comes first, a row breaks two rules at once and
// expects the text of the earlier one.
void run_table(const char* validator, const Request& base, std::function<std::expected<void, Error>(const Request&)> check,
               const std::vector<Case>& cases) {
  // The base has to pass. If it were refused, a row could get its expected text from the base and
  // not from its change.
  EXPECT_EQ(outcome(check(base)), "") << validator << ": base request";
  for (const auto& c : cases) {
    Request r = base;
    c.change(r);
    EXPECT_EQ(outcome(check(r)), c.expected) << validator << ": " << c.label;
  }
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned matters: as a negative signed char, 0xC3 would make c >> 4 index
  // before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Builds a well-formed candidate token: each field is followed by a NUL byte, the last one
// included, and the whole is written as lowercase hex after the prefix. The defaults a, b and c
// give 610062006300.
std::string token(std::string_view prefix, std::string_view id = "a", std::string_view name = "b",
                  std::string_view generation = "c") {
  std::string raw;
  raw.append(id).push_back('\0');
  raw.append(name).push_back('\0');
  raw.append(generation).push_back('\0');
  return std::string(prefix) + hex(raw);
}

// A request that the setup ensure validator accepts. Other fields stay at their defaults, since a
// stray stack, job id or task name would be refused. The adopt test builds on it too.
Request setup_ensure() {
  Request r;
  r.set_protocol_version(1);
  r.set_operation(wire::op::kSetupEnsure);
  r.set_workspace("/ws");
  r.set_setup_config("setup.toml");
  r.set_setup_policy(1);
  r.set_setup_deadline_ms(1000);
  r.set_setup_output_limit(4096);
  return r;
}

// Base for the manifest operations. It sets no setup policy, because manifest ensure refuses one.
// The app task and converge tests adjust their copy to their own needs.
Request manifest_ensure() {
  Request r;
  r.set_protocol_version(1);
  r.set_operation(wire::op::kManifestEnsure);
  r.set_workspace("/ws");
  r.set_setup_config("vorn.toml");
  r.set_stack("app");
  r.set_setup_deadline_ms(1000);
  r.set_setup_output_limit(4096);
  return r;
}

// ---- shared rules at their boundaries -------------------------------------

TEST(SetupRules, BoundariesOfTextDeadlineOutputAndTaskName) {
  // The config and policy are fixed at valid values, so a refusal points to one of the arguments
  // that vary.
  auto check = [](std::string ws, std::uint64_t deadline, std::uint32_t output, std::string task = "t") {
    return outcome(wv::validate_setup_task_wire(ws, "cfg", wire::SetupPolicy::Refresh, task, deadline, output));
  };
  const std::string bad_text = "invalid setup request text";
  // The text limit is inclusive: 8192 bytes pass and 8193 do not.
  EXPECT_EQ(check(std::string(8192, 'w'), 1, 1), "");
  EXPECT_EQ(check(std::string(8193, 'w'), 1, 1), bad_text);
  EXPECT_EQ(check("", 1, 1), bad_text);
  // The explicit length 3 keeps the NUL inside the string. Built from the literal alone, it would
  // end after the first letter and pass.
  EXPECT_EQ(check(std::string("a\0b", 3), 1, 1), bad_text);
  EXPECT_EQ(check("w\x01\xFF", 1, 1), "");  // control and non-ASCII bytes are accepted
  EXPECT_EQ(check("w", 0, 1), "invalid setup deadline");
  // 300000 ms is five minutes and still allowed. A deadline of zero is refused and does not mean
  // "no deadline".
  EXPECT_EQ(check("w", 300000, 1), "");
  EXPECT_EQ(check("w", 300001, 1), "invalid setup deadline");
  EXPECT_EQ(check("w", 1, 0), "invalid setup output limit");
  // The upper limit is 8 * 1024 * 1024, again inclusive.
  EXPECT_EQ(check("w", 1, 8388608), "");
  EXPECT_EQ(check("w", 1, 8388609), "invalid setup output limit");
  // Order: the text is checked before the deadline, the deadline before the output.
  EXPECT_EQ(check("", 0, 0), bad_text);
  // Both numbers are wrong and the deadline text comes back, which fixes the order of the two
  // checks.
  EXPECT_EQ(check("w", 0, 0), "invalid setup deadline");

  const std::string bad_task = "invalid setup task name";
  // A task name starts with a letter or digit; - and _ may follow, and 64 bytes is the longest.
  // Dots, spaces and non-ASCII bytes are refused.
  for (const std::string& ok : std::vector<std::string>{"a", "7", "build-all_2", std::string(64, 'x')}) EXPECT_EQ(check("w", 1, 1, ok), "") << ok;
  for (const std::string& bad : std::vector<std::string>{"", "_x", "-x", "a b", std::string(65, 'x'), "caf\xC3\xA9", "a.b"})
    EXPECT_EQ(check("w", 1, 1, bad), bad_task) << bad;
  EXPECT_EQ(outcome(wv::validate_setup_task_wire("w", "", wire::SetupPolicy::Offline, "", 1, 1)), bad_text);
}

TEST(SetupRules, PrepareEnsureAndAdoptInputs) {
  // Prepare and ensure share a signature and limits, so one loop holds both to the same maximum
  // values. Lowering a limit in one of them fails here.
  for (auto* f : {&wv::validate_setup_prepare_wire, &wv::validate_setup_ensure_wire}) {
    EXPECT_EQ(outcome(f("/ws", "cfg", wire::SetupPolicy::Offline, 300000, 8388608)), "");
    EXPECT_EQ(outcome(f("/ws", "", wire::SetupPolicy::Offline, 1, 1)), "invalid setup request text");
  }
  EXPECT_EQ(outcome(wv::validate_setup_adopt_input("/ws", "cfg", wire::SetupPolicy::Refresh, 1, 1, false)),
            "setup adoption requires confirmation");
  // Deadline and confirmation are both wrong and the deadline is reported, so the confirmation is
  // checked after it.
  EXPECT_EQ(outcome(wv::validate_setup_adopt_input("/ws", "cfg", wire::SetupPolicy::Refresh, 0, 1, false)),
            "invalid setup deadline");
  EXPECT_EQ(outcome(wv::validate_setup_adopt_input("/ws", "cfg", wire::SetupPolicy::Refresh, 1, 1, true)), "");
}

TEST(ManifestRules, SelectorStackAndPathForms) {
  // The path comes before the stack. Both are strings, so swapped arguments would still compile.
  auto ensure = [](std::string path, std::string stack, std::uint64_t deadline = 1, std::uint32_t output = 1) {
    return outcome(wv::validate_manifest_ensure_wire("/ws", path, stack, deadline, output));
  };
  const std::string bad = "invalid manifest ensure selector";
  // A stack name may start with - or _, which a task name may not. Its limit is 128 bytes, twice
  // that of a task name.
  EXPECT_EQ(ensure("vorn.toml", "-app"), "");
  EXPECT_EQ(ensure("vorn.toml", "_"), "");
  EXPECT_EQ(ensure("a/b/vorn.toml", std::string(128, 's')), "");
  EXPECT_EQ(ensure("vorn.toml", std::string(129, 's')), bad);
  EXPECT_EQ(ensure("vorn.toml", "a.b"), bad);
  EXPECT_EQ(ensure("vorn.toml", ""), bad);
  // The path must be relative and made of plain segments. Backslashes, doubled or trailing slashes
  // and the segments . and .. are refused, so a/../b fails although it would resolve to b.
  for (std::string p : {"/abs/vorn.toml", "a\\b", "a//b", "a/", "./a", "a/../b", "..", "."})
    EXPECT_EQ(ensure(p, "app"), bad) << p;
  // The path has its own limit of 4096 bytes, half of what general text may have, so 4097 bytes
  // fail as a selector and not as text.
  EXPECT_EQ(ensure(std::string(4096, 'm'), "app"), "");
  EXPECT_EQ(ensure(std::string(4097, 'm'), "app"), bad);
  // Manifest work gets wider limits than setup: 14400000 ms is four hours, 48 times the setup
  // deadline, and 67108864 is 64 * 1024 * 1024, eight times the setup output limit.
  EXPECT_EQ(ensure("vorn.toml", "app", 14400000, 67108864), "");
  EXPECT_EQ(ensure("vorn.toml", "app", 14400001, 1), "invalid setup deadline");
  EXPECT_EQ(ensure("vorn.toml", "app", 1, 67108865), "invalid setup output limit");
  EXPECT_EQ(ensure("", "app"), "invalid setup request text");

  EXPECT_EQ(outcome(wv::validate_manifest_app_task_wire("/ws", "vorn.toml", "app", "-t", 1, 1)),
            "invalid setup task name");
  // The task name is as bad as in the check above, but the absolute path is reported, so the
  // selector is checked first. App task shares its selector text with manifest ensure.
  EXPECT_EQ(outcome(wv::validate_manifest_app_task_wire("/ws", "/abs", "app", "-t", 1, 1)), bad);
  // Converge takes no stack argument and refuses a bad path with a text of its own.
  EXPECT_EQ(outcome(wv::validate_manifest_converge_wire("/ws", "a/../b", 1, 1)),
            "invalid manifest converge selector");
  EXPECT_EQ(outcome(wv::validate_manifest_converge_wire("/ws", "a/vorn.toml", 1, 1)), "");
}

// ---- whole-request validators of the job operations ----------------------

TEST(WholeRequest, SetupEnsure) {
  // Several fields that the operation does not use are refused, while others, such as the gc
  // token, pass unexamined. Policy 3 passes because this validator does not judge the number;
  // decode_setup_policy turns it down.
  run_table("setup ensure", setup_ensure(), wv::validate_setup_ensure_request_wire,
            {
                {"empty config", [](Request& r) { r.clear_setup_config(); }, "invalid setup request text"},
                {"deadline 0", [](Request& r) { r.set_setup_deadline_ms(0); }, "invalid setup deadline"},
                {"output 0", [](Request& r) { r.set_setup_output_limit(0); }, "invalid setup output limit"},
                {"stack", [](Request& r) { r.set_stack("s"); }, "nonsemantic setup ensure fields"},
                {"job id", [](Request& r) { r.set_job_id(1); }, "nonsemantic setup ensure fields"},
                {"task", [](Request& r) { r.set_setup_task_name("t"); }, "nonsemantic setup ensure fields"},
                {"adopt confirm", [](Request& r) { r.set_setup_adopt_confirm(true); }, "nonsemantic setup ensure fields"},
                {"policy 3 is the conversion's business", [](Request& r) { r.set_setup_policy(3); }, ""},
                {"gc token is not examined", [](Request& r) { r.set_gc_candidate_token("x"); }, ""},
            });
}

TEST(WholeRequest, SetupAdopt) {
  // Ensure refuses the adopt confirmation and adopt requires it, so the copy must set it. Adopt
  // also refuses a gc token, which ensure lets through.
  Request base = setup_ensure();
  base.set_operation(wire::op::kSetupAdopt);
  base.set_setup_adopt_confirm(true);
  run_table("setup adopt", base, wv::validate_setup_adopt_request_wire,
            {
                {"no confirmation", [](Request& r) { r.set_setup_adopt_confirm(false); },
                 "setup adoption requires confirmation"},
                {"deadline before confirmation",
                 [](Request& r) {
                   // The deadline is one over the setup limit and the confirmation is missing too.
                   // The deadline text must win.
                   r.set_setup_adopt_confirm(false);
                   r.set_setup_deadline_ms(300001);
                 },
                 "invalid setup deadline"},
                {"gc token", [](Request& r) { r.set_gc_candidate_token("x"); }, "nonsemantic setup adopt fields"},
                {"diagnostic limit", [](Request& r) { r.set_diagnostic_limit(1); }, "nonsemantic setup adopt fields"},
                {"done confirm", [](Request& r) { r.set_setup_done_confirm(true); }, "nonsemantic setup adopt fields"},
            });
}

TEST(WholeRequest, ManifestEnsure) {
  // Manifest ensure takes no policy, so even the otherwise valid 1 is refused. A lease passes here
  // whatever its range, while the app task validator checks it.
  run_table("manifest ensure", manifest_ensure(), wv::validate_manifest_ensure_request_wire,
            {
                {"policy 1", [](Request& r) { r.set_setup_policy(1); }, "nonsemantic manifest ensure fields"},
                {"digest", [](Request& r) { r.set_digest("d"); }, "nonsemantic manifest ensure fields"},
                {"task", [](Request& r) { r.set_setup_task_name("t"); }, "nonsemantic manifest ensure fields"},
                {"selector before fields",
                 [](Request& r) {
                   // The dot makes the stack a bad selector, and the digest is a field this
                   // operation does not use. The selector is reported first.
                   r.set_stack("a.b");
                   r.set_digest("d");
                 },
                 "invalid manifest ensure selector"},
                {"deadline of four hours", [](Request& r) { r.set_setup_deadline_ms(14400000); }, ""},
                {"lease is not examined", [](Request& r) { r.set_follow_lease_ms(5); }, ""},
            });
}

TEST(WholeRequest, ManifestAppTaskWithLease) {
  // The base leaves the lease unset, which reads as 0 and means none. Another value must lie from
  // 1000 to 600000 ms, that is one second to ten minutes, both ends allowed.
  Request base = manifest_ensure();
  base.set_operation(wire::op::kManifestAppTask);
  base.set_setup_task_name("test");
  run_table("manifest app task", base, wv::validate_manifest_app_task_request_wire,
            {
                {"lease 0 means none", [](Request& r) { r.set_follow_lease_ms(0); }, ""},
                {"lease 500", [](Request& r) { r.set_follow_lease_ms(500); }, "invalid manifest app task follow lease"},
                {"lease 999", [](Request& r) { r.set_follow_lease_ms(999); }, "invalid manifest app task follow lease"},
                {"lease 1000", [](Request& r) { r.set_follow_lease_ms(1000); }, ""},
                {"lease 600000", [](Request& r) { r.set_follow_lease_ms(600000); }, ""},
                {"lease 600001", [](Request& r) { r.set_follow_lease_ms(600001); },
                 "invalid manifest app task follow lease"},
                {"missing task", [](Request& r) { r.clear_setup_task_name(); }, "invalid setup task name"},
                {"fields before lease",
                 [](Request& r) {
                   // 5 is below the shortest lease, and the job id is not used by this operation.
                   // The field refusal wins, so the lease is checked after the fields.
                   r.set_follow_lease_ms(5);
                   r.set_job_id(3);
                 },
                 "nonsemantic manifest app task fields"},
            });
}

TEST(WholeRequest, ManifestConverge) {
  Request base = manifest_ensure();
  base.set_operation(wire::op::kManifestConverge);
  // Converge refuses a stack, so the one inherited from manifest_ensure has to go, or the base
  // itself would fail.
  base.clear_stack();
  run_table("manifest converge", base, wv::validate_manifest_converge_request_wire,
            {
                {"stack", [](Request& r) { r.set_stack("app"); }, "nonsemantic manifest converge fields"},
                {"absolute path", [](Request& r) { r.set_setup_config("/etc/vorn.toml"); },
                 "invalid manifest converge selector"},
                {"dot-dot path", [](Request& r) { r.set_setup_config("../vorn.toml"); },
                 "invalid manifest converge selector"},
                {"gc confirm", [](Request& r) { r.set_gc_confirm(true); }, "nonsemantic manifest converge fields"},
            });
}

TEST(WholeRequest, UnmanagedApply) {
  // The workspace is left unset, which this validator accepts, unlike the setup ones. A missing
  // confirmation has no text of its own here: it is reported with the text for nonsemantic fields.
  Request base;
  base.set_protocol_version(1);
  base.set_operation(wire::op::kUnmanagedApply);
  base.set_gc_confirm(true);
  base.add_unmanaged_include("sha256:abc");
  run_table("unmanaged apply", base, wv::validate_unmanaged_apply_request_wire,
            {
                {"no confirmation", [](Request& r) { r.set_gc_confirm(false); }, "nonsemantic unmanaged apply fields"},
                {"empty workspace passes", [](Request& r) { r.clear_workspace(); }, ""},
                {"workspace with a zero byte is not examined",
                 [](Request& r) { r.set_workspace(std::string("a\0b", 3)); }, ""},
                {"workspace of 8193 bytes", [](Request& r) { r.set_workspace(std::string(8193, 'w')); },
                 "nonsemantic unmanaged apply fields"},
                {"job id", [](Request& r) { r.set_job_id(1); }, "nonsemantic unmanaged apply fields"},
                {"deadline", [](Request& r) { r.set_setup_deadline_ms(1); }, "nonsemantic unmanaged apply fields"},
                {"log limit is not examined", [](Request& r) { r.set_log_limit(9); }, ""},
                {"ttl is not examined", [](Request& r) { r.set_unmanaged_ttl_seconds(1); }, ""},
                {"empty include list", [](Request& r) { r.clear_unmanaged_include(); }, ""},
                {"1024 entries",
                 [](Request& r) {
                   // The base already holds one entry. Without the clear, 1024 more would make
                   // 1025 and be refused.
                   r.clear_unmanaged_include();
                   for (int i = 0; i < 1024; ++i) r.add_unmanaged_include("x");
                 },
                 ""},
                {"1025 entries",
                 [](Request& r) {
                   // Clearing first makes the count exactly 1025, so the row tests the boundary
                   // itself and not a larger list.
                   r.clear_unmanaged_include();
                   for (int i = 0; i < 1025; ++i) r.add_unmanaged_include("x");
                 },
                 "invalid unmanaged apply include list"},
                {"one empty entry", [](Request& r) { r.add_unmanaged_include(""); }, "invalid unmanaged apply include list"},
                {"entry of 8193 bytes", [](Request& r) { r.add_unmanaged_include(std::string(8193, 'i')); },
                 "invalid unmanaged apply include list"},
                {"entry with a zero byte", [](Request& r) { r.add_unmanaged_include(std::string("a\0", 2)); },
                 "invalid unmanaged apply include list"},
                {"fields before include list",
                 [](Request& r) {
                   // The added entry breaks the list, and the stack is not allowed. The stack is
                   // reported, so the fields are checked before the list.
                   r.add_unmanaged_include("");
                   r.set_stack("s");
                 },
                 "nonsemantic unmanaged apply fields"},
            });
}

// ---- diagnostics validators -----------------------------------------------

Request page(std::uint32_t operation, std::string workspace) {
  // Base for the paged diagnostics requests, with the limit at 64, the largest allowed. The
  // workspace is a parameter because the previews need one and the registry pages refuse it.
  Request r;
  r.set_protocol_version(1);
  r.set_operation(operation);
  r.set_workspace(workspace);
  r.set_diagnostic_limit(64);
  return r;
}

TEST(DiagnosticsRequest, PageLimitTextDependsOnTheOperation) {
  // Ties an operation to its validator and to its text for a bad limit, since the validators share
  // the range 1 to 64 but not the wording.
  struct Row {
    const char* name;
    std::uint32_t op;
    std::string workspace;
    std::function<std::expected<void, Error>(const Request&)> check;
    std::string bad_limit;
  };
  // Operations 11 and 12 share a validator, and so do 31 and 33. The registry and setup gc
  // validators have a text for a bad limit, while the reconcile and volume ones fold it into their
  // text for nonsemantic fields.
  const std::vector<Row> rows = {
      {"registry resources", 11, "", dv::validate_registry_diagnostics_request_wire, "invalid registry page limit"},
      {"setup-ensure events", 12, "", dv::validate_registry_diagnostics_request_wire, "invalid registry page limit"},
      {"setup gc preview", 14, "/ws", dv::validate_setup_gc_preview_request_wire, "invalid registry page limit"},
      {"setup reconcile preview", 19, "/ws", dv::validate_setup_reconcile_preview_request_wire,
       "nonsemantic setup reconcile preview fields"},
      {"volume gc preview", 31, "/ws", dv::validate_manifest_volume_gc_preview_request_wire,
       "nonsemantic manifest volume gc preview fields"},
      {"volume release preview", 33, "/ws", dv::validate_manifest_volume_gc_preview_request_wire,
       "nonsemantic manifest volume gc preview fields"},
  };
  for (const auto& row : rows) {
    for (std::uint32_t limit : {1u, 64u}) {
      Request r = page(row.op, row.workspace);
      r.set_diagnostic_limit(limit);
      EXPECT_EQ(outcome(row.check(r)), "") << row.name << " limit " << limit;
    }
    // Zero is also what an unset limit reads as, so a request must state its page size; no default
    // is filled in.
    for (std::uint32_t limit : {0u, 65u}) {
      Request r = page(row.op, row.workspace);
      r.set_diagnostic_limit(limit);
      EXPECT_EQ(outcome(row.check(r)), row.bad_limit) << row.name << " limit " << limit;
    }
  }
}

TEST(DiagnosticsRequest, PreviewFields) {
  // Registry diagnostics are not tied to a workspace and refuse one. The after field is the page
  // cursor, so it may exceed the page size, as 128 does here.
  run_table("registry resources", page(11, ""), dv::validate_registry_diagnostics_request_wire,
            {
                {"workspace", [](Request& r) { r.set_workspace("/ws"); }, "nonsemantic registry diagnostic fields"},
                {"setup policy", [](Request& r) { r.set_setup_policy(1); }, "nonsemantic registry diagnostic fields"},
                {"after is the cursor", [](Request& r) { r.set_diagnostic_after(128); }, ""},
                {"gc token is not in the list", [](Request& r) { r.set_gc_candidate_token("t"); }, ""},
            });
  run_table("setup gc preview", page(14, "/ws"), dv::validate_setup_gc_preview_request_wire,
            {
                {"empty workspace", [](Request& r) { r.clear_workspace(); }, "nonsemantic setup gc preview fields"},
                {"job id", [](Request& r) { r.set_job_id(1); }, "nonsemantic setup gc preview fields"},
                {"limit before workspace",
                 [](Request& r) {
                   // Workspace and limit are both wrong, and the limit is reported, so it is
                   // checked first.
                   r.clear_workspace();
                   r.set_diagnostic_limit(0);
                 },
                 "invalid registry page limit"},
            });
  // Volume previews give the same text for a missing workspace and for a stray field, so the error
  // alone does not tell the two apart.
  run_table("volume preview", page(31, "/ws"), dv::validate_manifest_volume_gc_preview_request_wire,
            {
                {"empty workspace", [](Request& r) { r.clear_workspace(); },
                 "nonsemantic manifest volume gc preview fields"},
                {"adopt confirm", [](Request& r) { r.set_setup_adopt_confirm(true); },
                 "nonsemantic manifest volume gc preview fields"},
            });
}

TEST(DiagnosticsRequest, Doctor) {
  // Doctor takes no input of its own. It lets the two gc fields through yet refuses a workspace, a
  // job id or a page limit.
  Request base;
  base.set_protocol_version(1);
  base.set_operation(wire::op::kDoctor);
  run_table("doctor", base, dv::validate_doctor_request_wire,
            {
                {"gc confirm passes", [](Request& r) { r.set_gc_confirm(true); }, ""},
                {"gc token passes", [](Request& r) { r.set_gc_candidate_token("x"); }, ""},
                {"workspace", [](Request& r) { r.set_workspace("/ws"); }, "nonsemantic doctor fields"},
                {"job id", [](Request& r) { r.set_job_id(42); }, "nonsemantic doctor fields"},
                {"diagnostic limit", [](Request& r) { r.set_diagnostic_limit(1); }, "nonsemantic doctor fields"},
            });
}

// One apply operation with the texts it must refuse with. The strings for a bad request and a bad
// token may be equal, as they are for setup retired stop.
struct ApplyRow {
  const char* name;
  std::function<std::expected<void, Error>(const Request&)> check;
  std::string prefix;        // of a valid token
  std::string invalid;       // workspace or confirmation fails
  std::string bad_token;     // malformed token (after workspace and confirmation)
  std::string nonsemantic;
};

TEST(DiagnosticsRequest, AppliesCheckConfirmationThenTokenThenFields) {
  // Setup gc apply and retired stop accept the same sgc1- tokens; the other three have a prefix
  // each. Because retired stop uses one text for a bad request and a bad token, its first row
  // can't show which of the two checks ran first.
  const std::vector<ApplyRow> rows = {
      {"setup gc apply", dv::validate_setup_gc_apply_request_wire, "sgc1-", "invalid setup gc apply request",
       "invalid setup gc candidate", "nonsemantic setup gc apply fields"},
      {"setup retired stop", dv::validate_setup_retired_stop_request_wire, "sgc1-",
       "invalid setup retired stop request", "invalid setup retired stop request",
       "nonsemantic setup retired stop fields"},
      {"setup reconcile repair", dv::validate_setup_reconcile_repair_missing_request_wire, "srm1-",
       "invalid setup reconcile repair request", "invalid setup reconcile repair candidate",
       "nonsemantic setup reconcile repair fields"},
      {"volume gc apply", dv::validate_manifest_volume_gc_apply_request_wire, "mvg1-",
       "invalid manifest volume gc apply request", "invalid manifest volume gc candidate",
       "nonsemantic manifest volume gc apply fields"},
      {"volume release apply", dv::validate_manifest_volume_release_apply_request_wire, "mvr1-",
       "invalid manifest volume release apply request", "invalid manifest volume release candidate",
       "nonsemantic manifest volume release apply fields"},
  };
  for (const auto& row : rows) {
    // The operation stays unset, so these validators must accept the request without it.
    Request base;
    base.set_protocol_version(1);
    base.set_workspace("/ws");
    base.set_gc_confirm(true);
    base.set_gc_candidate_token(token(row.prefix));
    // The foreign token is well formed apart from its prefix, so its refusal comes from the kind
    // alone. The choice avoids sgc1- for the two rows that accept it.
    const std::string other_prefix = row.prefix == "sgc1-" ? "mvg1-" : "sgc1-";
    run_table(row.name, base, row.check,
              {
                  {"no confirmation and a bad token",
                   [](Request& r) {
                     // Confirmation and token are both wrong, and the text for the confirmation
                     // must win.
                     r.set_gc_confirm(false);
                     r.set_gc_candidate_token("junk");
                   },
                   row.invalid},
                  {"empty workspace", [](Request& r) { r.clear_workspace(); }, row.invalid},
                  {"malformed token", [](Request& r) { r.set_gc_candidate_token("junk"); }, row.bad_token},
                  {"token of another kind",
                   [&](Request& r) { r.set_gc_candidate_token(token(other_prefix)); }, row.bad_token},
                  {"diagnostic limit", [](Request& r) { r.set_diagnostic_limit(1); }, row.nonsemantic},
                  {"setup config", [](Request& r) { r.set_setup_config("c"); }, row.nonsemantic},
                  {"token before fields",
                   [](Request& r) {
                     // The token is malformed and the stack is not used here. The token is
                     // reported, so it is checked before the fields.
                     r.set_gc_candidate_token("junk");
                     r.set_stack("s");
                   },
                   row.bad_token},
                  {"unmanaged fields are not examined", [](Request& r) { r.add_unmanaged_include("x"); }, ""},
              });
  }
}

TEST(DiagnosticsRequest, SetupDone) {
  // Setup done has a confirmation flag of its own. The gc and adopt flags are refused as stray
  // fields, so one confirmation can't stand in for another.
  Request base;
  base.set_protocol_version(1);
  base.set_operation(wire::op::kSetupDone);
  base.set_workspace("/ws");
  base.set_setup_done_confirm(true);
  run_table("setup done", base, dv::validate_setup_done_request_wire,
            {
                {"no confirmation", [](Request& r) { r.set_setup_done_confirm(false); }, "invalid setup done request"},
                {"empty workspace", [](Request& r) { r.clear_workspace(); }, "invalid setup done request"},
                {"gc confirm", [](Request& r) { r.set_gc_confirm(true); }, "nonsemantic setup done fields"},
                {"adopt confirm", [](Request& r) { r.set_setup_adopt_confirm(true); }, "nonsemantic setup done fields"},
            });
}

// These functions take plain values, not a Request, and must return the same texts as the request
// validators for the same faults. A text changed on one side has to change on the other.
TEST(DiagnosticsInput, ApplyInputsOfTheClient) {
  EXPECT_EQ(outcome(dv::validate_setup_done_input("/ws", true)), "");
  EXPECT_EQ(outcome(dv::validate_setup_done_input(std::string(8193, 'w'), true)), "invalid setup done request");
  EXPECT_EQ(outcome(dv::validate_setup_gc_apply_input("/ws", token("sgc1-"), true)), "");
  // A prefix with no fields after it is still a malformed token.
  EXPECT_EQ(outcome(dv::validate_setup_gc_apply_input("/ws", "sgc1-", true)), "invalid setup gc candidate");
  EXPECT_EQ(outcome(dv::validate_setup_retired_stop_input("/ws", "sgc1-zz", true)),
            "invalid setup retired stop request");
  // The token is valid, so the refusal comes from the missing confirmation.
  EXPECT_EQ(outcome(dv::validate_setup_reconcile_repair_missing_input("/ws", token("srm1-"), false)),
            "invalid setup reconcile repair request");
  // Volume gc refuses the mvr1- token that volume release accepts in the next check. The prefix
  // keeps a release candidate from being applied as a gc one.
  EXPECT_EQ(outcome(dv::validate_manifest_volume_gc_apply_input("/ws", token("mvr1-"), true)),
            "invalid manifest volume gc candidate");
  EXPECT_EQ(outcome(dv::validate_manifest_volume_release_apply_input("/ws", token("mvr1-"), true)), "");
}

// ---- tokens ----------------------------------------------------------------

TEST(Tokens, DecodingRules) {
  using wire_validate::detail::parse_setup_gc_token;
  using wire_validate::detail::TokenFields;
  // The hex decodes to 61 00 62 00 63 00: a, b and c, each closed by a NUL.
  auto ok = parse_setup_gc_token("sgc1-610062006300");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (TokenFields{"a", "b", "c"}));
  EXPECT_TRUE(parse_setup_gc_token("sgc1-610062006300"));
  EXPECT_EQ(*parse_setup_gc_token("sgc1-4100620063" "00"), (TokenFields{"A", "b", "c"}));
  // Hex digits may be uppercase too. C3 A9 is the UTF-8 form of a single non-ASCII letter, which a
  // field may hold.
  EXPECT_EQ(*parse_setup_gc_token("sgc1-C3A900620063" "00"), (TokenFields{"\xC3\xA9", "b", "c"}));
  // 8192 bytes is the longest field; the list below tries 8193.
  EXPECT_TRUE(parse_setup_gc_token("sgc1-" + hex(std::string(8192, 'i') + '\0' + "b" + '\0' + "c" + '\0')));

  // A token needs exactly three non-empty UTF-8 fields, each ended by a NUL. In 6100006300 the
  // second field is empty, and in 61006200630064 a byte follows the third NUL.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"prefix alone", "sgc1-"},
      {"odd digits", "sgc1-61006200630"},
      {"not hex", "sgc1-6100620063zz"},
      {"two fields", "sgc1-61006200"},
      {"empty field", "sgc1-610000630" "0"},
      {"bytes after the third NUL", "sgc1-61006200630064"},
      {"missing last NUL", "sgc1-6100620063"},
      {"field not UTF-8", "sgc1-ff00620063" "00"},
      {"field of 8193 bytes", "sgc1-" + hex(std::string(8193, 'i') + '\0' + "b" + '\0' + "c" + '\0')},
      {"24578 digits", "sgc1-" + std::string(24578, '6')},
      {"another kind", "mvg1-610062006300"},
      {"no prefix", "610062006300"},
      {"empty", ""},
  };
  for (const auto& [label, text] : bad) {
    auto r = parse_setup_gc_token(text);
    ASSERT_FALSE(r) << label;
    // All these faults give one text, so a caller learns that the token is bad but not why.
    EXPECT_TRUE(r.error().is_protocol("invalid setup gc candidate")) << label;
  }
  // The token is one that the setup gc parser accepts; here its prefix is wrong, and the refusal
  // carries this parser's own text.
  auto wrong = wire_validate::detail::parse_manifest_volume_gc_token("sgc1-610062006300");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is_protocol("invalid manifest volume gc candidate"));
}

// ---- setup-done workspace ---------------------------------------------------

TEST(SetupDoneWorkspace, CanonicalisesThroughLinksAndRefusesNonDirectories) {
  vorn_test::TempDir dir;
  auto real = dir.path() / "ws";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  // The stream is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(dir.path() / "file") << "x";
  // The expected path is canonicalised too, because the temporary directory may itself lie below a
  // symbolic link; comparing with the plain path would then fail.
  auto expected = std::filesystem::canonical(real).string();

  auto via_link = dv::canonical_setup_done_workspace((dir.path() / "link").string());
  ASSERT_TRUE(via_link) << via_link.error().display();
  EXPECT_EQ(*via_link, expected);
  // Dot segments are resolved here, whereas a manifest path that contains them is refused.
  auto dotted = dv::canonical_setup_done_workspace((dir.path() / "ws" / ".." / "ws" / ".").string());
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, expected);

  // This path exists and can be canonicalised, so the refusal comes from the directory check.
  auto file = dv::canonical_setup_done_workspace((dir.path() / "file").string());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is_protocol("setup done workspace is not a directory"));
  // A path that does not exist fails while it is being canonicalised, before the directory check,
  // and so has a different text.
  auto missing = dv::canonical_setup_done_workspace((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_protocol("setup done workspace cannot be canonicalized"));
}

TEST(SetupDoneWorkspace, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  vorn_test::TempDir dir;
  // The byte 0xFF can't occur in UTF-8. The test needs a filesystem that takes such names, as the
  // usual Linux ones do.
  std::string name = "ws\xFF" "x";
  std::filesystem::create_directory(dir.path() / name);
  auto r = dv::canonical_setup_done_workspace((dir.path() / name).string());
  ASSERT_TRUE(r) << r.error().display();
  // The one bad byte becomes EF BF BD, the UTF-8 form of U+FFFD, and the x after it stays. The
  // parent is canonicalised separately because the full path would keep the raw byte. The returned
  // text therefore no longer names the directory on disk.
  EXPECT_EQ(*r, std::filesystem::canonical(dir.path()).string() + "/ws\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace vorn_service
