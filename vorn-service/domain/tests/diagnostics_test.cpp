/*
 * Checks the functions that turn registry rows, container observations and command output into the
 * tokens, words and pages a client sees. The tests share no state: each builds its input, calls a
 * function and compares the returned value. Preview tokens are tested in both directions, from
 * candidate to text and back, with the size limits probed on either side. Reconcile and doctor
 * cases run one way, from an observation to a verdict, and use inputs with several faults to pin
 * down which check comes first.
 */
#include <functional>

#include <gtest/gtest.h>

#include "vorn_service/diagnostics.hpp"

namespace vorn_service::diagnostics {
namespace {

using vorn_engine::CommandError;
using vorn_engine::CommandResult;
using vorn_engine::EngineStatus;

// Reduces an error to its protocol text, so one comparison covers both kind and wording; another
// kind of error yields a phrase that none of the expected texts equals.
std::string protocol_text(const Error& error) {
  const auto* p = std::get_if<Error::Protocol>(&error.value());
  return p ? std::string(p->text) : "not a protocol error";
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast matters where char is signed: a byte such as 0xc3 would be negative, and the shift
    // would then give a negative index.
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

TEST(PreviewTokens, EncodeAndDecodeEachKind) {
  const vorn_registry::SetupGcCandidate c{"a", "b", "c"};
  // The body is each field followed by a NUL, written in hexadecimal: a, NUL, b, NUL, c, NUL
  // becomes 61 00 62 00 63 00.
  EXPECT_EQ(setup_gc_token(c), "sgc1-610062006300");
  EXPECT_EQ(parse_setup_gc_token("sgc1-610062006300"), (TokenFields{"a", "b", "c"}));
  EXPECT_EQ(parse_setup_gc_token("sgc1-610062006300"), parse_setup_gc_token("sgc1-610062006300"));
  EXPECT_EQ(parse_setup_gc_token("sgc1-6A0062006300")->id, "j");  // either case decodes

  // The two-byte UTF-8 letter and the colon must come back unchanged from the round trip.
  const vorn_registry::ManifestVolumeGcCandidate v{"id-\xC3\xA9", "vol", "sha256:00"};
  EXPECT_EQ(parse_manifest_volume_gc_token(manifest_volume_gc_token(v)), (TokenFields{v.id, v.name, v.generation}));
  EXPECT_EQ(parse_manifest_volume_release_token(manifest_volume_release_token(v)),
            (TokenFields{v.id, v.name, v.generation}));
  SetupReconcileCandidate r;
  r.id = "i";
  r.name = "n";
  r.generation = "g";
  EXPECT_TRUE(setup_reconcile_missing_token(r).starts_with("srm1-"));
  EXPECT_EQ(parse_setup_reconcile_missing_token(setup_reconcile_missing_token(r)), (TokenFields{"i", "n", "g"}));

  // A token of one kind is refused by the others, each with its own text.
  EXPECT_EQ(protocol_text(parse_setup_gc_token(manifest_volume_gc_token(v)).error()), "invalid setup gc candidate");
  // This body would decode under its own kind, so the prefix alone causes the refusal.
  EXPECT_EQ(protocol_text(parse_manifest_volume_gc_token("sgc1-610062006300").error()),
            "invalid manifest volume gc candidate");
  EXPECT_EQ(protocol_text(parse_manifest_volume_release_token("mvg1-610062006300").error()),
            "invalid manifest volume release candidate");
  EXPECT_EQ(protocol_text(parse_setup_reconcile_missing_token("sgc1-610062006300").error()),
            "invalid setup reconcile repair candidate");
}

TEST(PreviewTokens, RefusesMalformedTokens) {
  // Each field is below the 8192 bytes one may have, so only the total is wrong: 4096 + 4096 +
  // 4094 and three NULs make 12289 bytes, or 24578 digits.
  const std::string too_long = "sgc1-" + hex(std::string(4096, 'a')) + "00" + hex(std::string(4096, 'b')) + "00" +
                               hex(std::string(4094, 'c')) + "00";
  ASSERT_EQ(too_long.size() - 5, 24578u);
  const std::string cases[] = {
      "sgc1-",
      "sgc1-61006200630",    // odd digit count
      "sgc1-6100620063zz",   // not hexadecimal
      "sgc1-61006200",       // two fields
      "sgc1-00620063006400", // empty first field
      "sgc1-61006200630061", // bytes after the third NUL
      "sgc1-610062006300" "00",
      "sgc1-ff0062006300",   // not UTF-8
      "SGC1-610062006300",
      too_long,
  };
  for (const auto& token : cases) {
    auto parsed = parse_setup_gc_token(token);
    ASSERT_FALSE(parsed.has_value()) << token.substr(0, 40);
    EXPECT_EQ(protocol_text(parsed.error()), "invalid setup gc candidate");
  }
  // 12288 bytes, one field at its largest size, are still one token; a field
  // one byte longer is not.
  const std::string largest = "sgc1-" + hex(std::string(8192, 'a')) + "00" + hex(std::string(4000, 'b')) + "00" +
                              hex(std::string(93, 'c')) + "00";
  ASSERT_EQ(largest.size() - 5, 24576u);
  EXPECT_TRUE(parse_setup_gc_token(largest).has_value());
  // The total is small here, 8193 + 1 + 1 and three NULs, so the refusal comes from the first
  // field's length.
  const std::string field_too_long =
      "sgc1-" + hex(std::string(8193, 'a')) + "00" + hex("b") + "00" + hex("c") + "00";
  EXPECT_FALSE(parse_setup_gc_token(field_too_long).has_value());
}

TEST(PreviewPages, CarryTokensReasonsCursorAndCounts) {
  vorn_registry::SetupGcPreview setup;
  // The second candidate carries "manifest-image:" in its id and name and must get the image
  // reason, not the container one.
  setup.page.items = {{"a", "b", "c"}, {"manifest-image:i", "manifest-image:i", "i"}};
  setup.page.next = "cursor";
  setup.protected_lease = 3;
  setup.excluded_unmanaged = 9;
  const SetupGcPreviewPage page = setup_gc_preview_diagnostic(setup);
  ASSERT_EQ(page.candidates.size(), 2u);
  EXPECT_EQ(page.candidates[0],
            (SetupGcCandidateDiagnostic{"a", "b", "c", "sgc1-610062006300", "retired_managed_setup_container"}));
  EXPECT_EQ(page.candidates[1].reason, "finished_managed_setup_image");
  EXPECT_EQ(page.next, "cursor");
  EXPECT_EQ(page.protected_lease, 3u);
  EXPECT_EQ(page.excluded_unmanaged, 9u);

  vorn_registry::ManifestVolumeGcPreview volumes;
  volumes.page.items = {{"a", "b", "c"}};
  volumes.protected_intent = 4;
  const ManifestVolumeGcPreviewPage vpage = manifest_volume_gc_preview_diagnostic(volumes);
  EXPECT_EQ(vpage.candidates[0].token, "mvg1-610062006300");
  EXPECT_EQ(vpage.candidates[0].reason, "retired_manifest_warm_spec_volume");
  EXPECT_EQ(vpage.protected_intent, 4u);
  EXPECT_FALSE(vpage.next.has_value());
  // The same three fields give the same body under the release prefix, with a reason of its own.
  EXPECT_EQ(manifest_volume_release_diagnostic({"a", "b", "c"}),
            (ManifestVolumeGcCandidateDiagnostic{"a", "b", "c", "mvr1-610062006300",
                                                 "explicit_durable_manifest_volume_release"}));
}

TEST(ResourceDiagnostic, WritesTheWords) {
  vorn_registry::Resource row;
  row.id = "r1";
  row.kind = vorn_registry::ResourceKind::Network;
  row.name = "n";
  row.stack = "s";
  row.generation = "g";
  // The expected value below has no place for this path, so the workspace is not reported.
  row.workspace = "/not/shown";
  row.state = vorn_registry::ResourceState::Retired;
  row.retention = vorn_registry::Retention::Pinned;
  row.created_at = 1.5;
  row.last_used = 2.5;
  const RegistryResourceDiagnostic d = resource_diagnostic(row);
  EXPECT_EQ(d, (RegistryResourceDiagnostic{"r1", "network", "n", "s", "g", "retired", "pinned", 1.5, 2.5}));
}

TEST(ReconcileDrift, DecidesInOrder) {
  SetupReconcileCandidate candidate;
  candidate.id = "id";
  candidate.name = "app";
  candidate.generation = "gen";
  candidate.content_digest = "sha256:abc";
  candidate.image_identities = {"sha256:img1", "sha256:img2"};
  // Matches the candidate on every point: the name has a leading slash, the image is the second
  // accepted identity, and the content label holds the digest without its "sha256:" prefix.
  const ReconcileFound good{"/app", "sha256:img2", "v1", "abc", "app", true};

  struct Case {
    const char* name;
    std::function<void(SetupReconcileCandidate&, ReconcileFound&)> change;
    const char* drift;
  };
  const Case cases[] = {
      {"all matching, running", [](auto&, auto&) {}, "matching_running"},
      {"stopped", [](auto&, auto& f) { f.running = false; }, "matching_stopped"},
      {"digest without prefix",
       [](auto& c, auto& f) {
         // The name is wrong as well, so "unknown" shows that the form of the digest is judged
         // before the name.
         c.content_digest = "abc";
         f.name = "app";
       },
       "unknown"},
      {"short digest", [](auto& c, auto&) { c.content_digest = "sha25"; }, "unknown"},
      {"name without slash", [](auto&, auto& f) { f.name = "app"; }, "name_mismatch"},
      {"name before labels",
       [](auto&, auto& f) {
         f.name = "/other";
         f.setup_managed = "v2";
       },
       "name_mismatch"},
      {"managed label", [](auto&, auto& f) { f.setup_managed = ""; }, "label_mismatch"},
      {"content label", [](auto&, auto& f) { f.setup_content_sha256 = "sha256:abc"; }, "label_mismatch"},
      {"container label", [](auto&, auto& f) { f.setup_container = "/app"; }, "label_mismatch"},
      {"empty digest matches an empty label",
       [](auto& c, auto& f) {
         // Nothing is left once the prefix is removed, and that equals the empty label, so this
         // counts as a match and not as a malformed digest.
         c.content_digest = "sha256:";
         f.setup_content_sha256 = "";
       },
       "matching_running"},
      {"unknown image", [](auto&, auto& f) { f.image = "sha256:img3"; }, "image_mismatch"},
  };
  for (const Case& c : cases) {
    // Fresh copies keep one case's change from reaching the next.
    SetupReconcileCandidate cand = candidate;
    ReconcileFound found = good;
    c.change(cand, found);
    EXPECT_EQ(classify_setup_reconcile(cand, found), c.drift) << c.name;
  }
  // This digest would give "unknown" for a container that was found; a missing container or a
  // failed inspection is decided before the digest matters.
  SetupReconcileCandidate no_prefix = candidate;
  no_prefix.content_digest = "x";
  EXPECT_EQ(classify_setup_reconcile(no_prefix, ReconcileMissing{}), "missing");
  EXPECT_EQ(classify_setup_reconcile(no_prefix, ReconcileInspectError{"boom"}), "inspect_error");
}

// Builds the outcome of a command that ran to its end. A nonzero status is still a result; a
// command that was cut short is passed as a CommandError instead.
std::expected<CommandResult, CommandError> ran(std::string stdout, std::int32_t status = 0) {
  return CommandResult{std::move(stdout), "", status};
}

TEST(DoctorReport, ParsesTheVersionProbe) {
  using vorn_engine::doctor_report;
  using vorn_engine::DockerDoctorReport;
  EXPECT_EQ(doctor_report(ran("24.0.7|20.10.24+dfsg1\n")),
            (DockerDoctorReport{EngineStatus::Ready, "24.0.7", "20.10.24+dfsg1"}));
  EXPECT_EQ(doctor_report(ran("24.0.7|25.0\r\n\n")).status, EngineStatus::Ready);
  // A valid answer is two nonempty versions around one bar, with no spaces. In "24.0.7|25\n\n "
  // the final space stops the newlines before it from being trimmed away.
  const char* invalid[] = {"24.0.7|\n", "24.0.7|1|2\n", "24.0.7 |25\n", "|25\n", "24.0.7\n", "a\xff|b\n",
                           "24.0.7|25\n\n ", ""};
  for (const char* out : invalid) EXPECT_EQ(doctor_report(ran(out)).status, EngineStatus::InvalidResponse) << out;
  // 128 characters is the longest version accepted on either side of the bar; the next line goes
  // one over.
  EXPECT_EQ(doctor_report(ran(std::string(128, '1') + "|" + std::string(128, '2'))).status, EngineStatus::Ready);
  EXPECT_EQ(doctor_report(ran(std::string(129, '1') + "|2")).status, EngineStatus::InvalidResponse);

  // This output would parse, but the exit status is judged first and both versions stay empty.
  EXPECT_EQ(doctor_report(ran("24.0.7|25\n", 1)), (DockerDoctorReport{EngineStatus::Unavailable, {}, {}}));
  EXPECT_EQ(doctor_report(std::unexpected(CommandError::deadline_exceeded(true))).status, EngineStatus::Deadline);
  EXPECT_EQ(doctor_report(std::unexpected(CommandError::output_limit_exceeded(512))).status,
            EngineStatus::OutputLimit);
  EXPECT_EQ(doctor_report(std::unexpected(CommandError::cancelled())).status, EngineStatus::Unavailable);

  // The first argument becomes the registry word and the report supplies the engine word, while
  // the daemon word is "ready" in both cases, even when the registry has failed.
  const DoctorReport report =
      DoctorReport::from_engine("ready", DockerDoctorReport{EngineStatus::Deadline, std::nullopt, std::nullopt});
  EXPECT_EQ(report, (DoctorReport{"ready", "ready", "deadline", std::nullopt, std::nullopt}));
  EXPECT_EQ(DoctorReport::from_engine("failed", doctor_report(ran("1|2"))),
            (DoctorReport{"ready", "failed", "ready", "1", "2"}));
  EXPECT_EQ(DoctorReport::daemon_unavailable(),
            (DoctorReport{"unavailable", "unavailable", "unavailable", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace vorn_service::diagnostics
