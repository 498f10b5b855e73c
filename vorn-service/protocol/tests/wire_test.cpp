// Byte layouts of the daemon records and the strict decoder.

#include "vorn_service/wire.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn_service::wire {
namespace {

// Checks that requests and replies encode to exact protobuf bytes and that malformed input is
// refused with an error naming the place that failed. The encoding tests set fields on a record
// and compare the output with hand-written bytes; the decoding tests feed such bytes in and read
// back the fields or the error. The reply tests go a step further and turn a wire record into a
// typed variant.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string le64(double d) {
  std::uint64_t raw;
  std::memcpy(&raw, &d, 8);
  std::string out;
  // Shifting puts the low byte first whatever the host's byte order. For -1.5 the raw value is
  // 0xBFF8000000000000, so six zero bytes come first, then 0xF8 and 0xBF.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((raw >> (8 * i)) & 0xFF));
  return out;
}

// A key is the tag shifted left by three plus the wire type: tag 1 as a varint gives 0x08, tag 2
// gives 0x10. Unset fields take no bytes.
TEST(WireEncode, MinimalRequestIsFourBytes) {
  Request r;
  r.set_protocol_version(1);
  r.set_operation(1);
  EXPECT_EQ(encode_request(r), bytes({0x08, 0x01, 0x10, 0x01}));
}

TEST(WireEncode, ReplyCodeOnlyAndDefaultReply) {
  EXPECT_EQ(encode_reply(reply_with_code(code::kShutdown)), bytes({0x08, 0x1E}));
  EXPECT_EQ(encode_reply(ReplyWire{}), "");
}

TEST(WireEncode, JobIdZeroIsNotWrittenAndReadsAsZero) {
  ReplyWire r = reply_with_code(code::kJobAccepted);
  // Setting zero looks the same on the wire as not setting the field, so a reader can't treat a
  // missing job id as an error.
  r.set_job_id(0);
  std::string encoded = encode_reply(r);
  EXPECT_EQ(encoded, bytes({0x08, 0x28}));
  auto decoded = decode_reply(encoded);
  ASSERT_TRUE(decoded);
  auto reply = reply_from_wire(*decoded);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<JobAcceptedReply>(*reply).job_id, 0u);
}

TEST(WireEncode, RepeatedStringsOneKeyPerElementEmptyIncluded) {
  Request r;
  // Unlike a scalar, an empty element is written, with length 0; dropping it would change the
  // count and positions of the list.
  r.add_unmanaged_include("ab");
  r.add_unmanaged_include("");
  r.add_unmanaged_include("c");
  // Tag 20, wire type 2: key 162 takes two bytes (0xA2 0x01).
  EXPECT_EQ(encode_request(r), bytes({0xA2, 0x01, 0x02, 'a', 'b', 0xA2, 0x01, 0x00, 0xA2, 0x01, 0x01, 'c'}));
}

TEST(WireEncode, FieldsInAscendingTagOrderWithTwoByteKeysFromTag16) {
  Request r;
  // The setters run from the highest tag to the lowest to show that call order has no effect. Tag
  // 15 still fits a one-byte key (15 * 8 = 120, 0x78); tag 16 with wire type 2 makes 130, which
  // needs 0x82 0x01. The value 1000 is 7 * 128 + 104 and becomes 0xE8 0x07.
  r.set_follow_lease_ms(1000);      // 23
  r.set_gc_candidate_token("x");    // 16
  r.set_diagnostic_limit(64);       // 15
  r.set_workspace("w");             // 3
  r.set_protocol_version(1);        // 1
  EXPECT_EQ(encode_request(r), bytes({0x08, 0x01, 0x1A, 0x01, 'w', 0x78, 0x40, 0x82, 0x01, 0x01, 'x',
                                      0xB8, 0x01, 0xE8, 0x07}));
}

TEST(WireEncode, DoublesOmittedOnlyAtZero) {
  ResourceDiagnosticWire d;
  d.set_created_at(0.0);
  d.set_last_used(-1.5);
  EXPECT_EQ(d.SerializeAsString(), bytes({0x49}) + le64(-1.5));
  // NaN compares unequal to zero, so it is written. Two doubles of one key byte and eight value
  // bytes make 18.
  d.set_created_at(std::numeric_limits<double>::quiet_NaN());
  std::string with_nan = d.SerializeAsString();
  ASSERT_EQ(with_nan.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(with_nan[0]), 0x41);
}

TEST(WireEncode, ANegativeZeroTimeIsOmittedLikeZero) {
  // -0.0 equals 0.0, so a reply leaves it out; other times pass unchanged.
  ResourceDiagnosticWire d;
  // The conversion runs before the setter because the two zeros differ in their sign bit, and an
  // encoder that tests the bits would write -0.0.
  d.set_created_at(time_on_wire(-0.0));
  d.set_last_used(time_on_wire(0.0));
  EXPECT_EQ(d.SerializeAsString(), "");
  SetupEnsureEventWire e;
  e.set_at(time_on_wire(-0.0));
  EXPECT_EQ(e.SerializeAsString(), "");
  EXPECT_EQ(time_on_wire(-1.5), -1.5);
  EXPECT_TRUE(std::isnan(time_on_wire(std::numeric_limits<double>::quiet_NaN())));
}

TEST(WireEncode, NestedRecordsCarryTheirLength) {
  ReplyWire r = reply_with_code(code::kJobLogPage);
  auto* line = r.add_logs();
  line->set_cursor(7);
  line->set_line("hi");
  r.set_next_log_cursor(8);
  // code 70, then tag 11 (key 0x5A) length 6: {08 07 12 02 'h' 'i'}, then tag 13.
  EXPECT_EQ(encode_reply(r), bytes({0x08, 0x46, 0x5A, 0x06, 0x08, 0x07, 0x12, 0x02, 'h', 'i', 0x68, 0x08}));
}

// Both fields are text, so swapped tags would still decode and merely exchange kind and name. The
// exact keys pin them.
TEST(WireEncode, ResourceDiagnosticKindIsTagTwoAndNameTagThree) {
  ResourceDiagnosticWire d;
  d.set_kind("k");
  d.set_name("n");
  EXPECT_EQ(d.SerializeAsString(), bytes({0x12, 0x01, 'k', 0x1A, 0x01, 'n'}));
}

TEST(WireDecode, RoundTripOfEveryRequestField) {
  // Each value differs from its default, since a default is left out and its loss would go unseen.
  // UINT64_MAX also stretches the varint to its full ten bytes.
  Request r;
  r.set_protocol_version(1);
  r.set_operation(37);
  r.set_workspace("/ws");
  r.set_stack("s");
  r.set_digest("d");
  r.set_job_id(UINT64_MAX);
  r.set_log_after(2);
  r.set_log_limit(3);
  r.set_setup_config("c");
  r.set_setup_policy(2);
  r.set_setup_deadline_ms(4);
  r.set_setup_output_limit(5);
  r.set_setup_task_name("t");
  r.set_diagnostic_after(6);
  r.set_diagnostic_limit(7);
  r.set_gc_candidate_token("tok");
  r.set_gc_confirm(true);
  r.set_setup_done_confirm(true);
  r.set_setup_adopt_confirm(true);
  r.add_unmanaged_include("u");
  r.set_unmanaged_ttl_seconds(8);
  r.set_ci_request("{}");
  r.set_follow_lease_ms(9);
  auto back = decode_request(encode_request(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_request(*back), encode_request(r));
}

TEST(WireDecode, UnknownTagsAreSkippedByWireType) {
  // code 10, then unknown tag 59 as varint, fixed64, length, fixed32 and a
  // group, then daemon_version "v".
  std::string payload = bytes({0x08, 0x0A, 0xD8, 0x03, 0x05, 0xD9, 0x03}) + std::string(8, '\x01') +
                        bytes({0xDA, 0x03, 0x02, 'x', 'y', 0xDD, 0x03, 1, 2, 3, 4, 0xDB, 0x03, 0x08, 0x01,
                               0xDC, 0x03, 0xC2, 0x03, 0x01, 'v'});
  // A wrong skip length would misplace the next key, so reading the version at tag 56, after the
  // last unknown field, proves that the position was kept.
  auto r = decode_reply(payload);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->code(), 10u);
  EXPECT_EQ(r->daemon_version(), "v");
}

TEST(WireDecode, ScalarsTakeTheLastValueAndRepeatedFieldsAppend) {
  // Operation arrives as 1, 2 and 3 with the list elements in between, so both rules must hold for
  // interleaved fields.
  std::string payload = bytes({0x10, 0x01, 0x10, 0x02, 0xA2, 0x01, 0x01, 'a', 0x10, 0x03, 0xA2, 0x01, 0x01, 'b'});
  auto r = decode_request(payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operation(), 3u);
  ASSERT_EQ(r->unmanaged_include_size(), 2);
  EXPECT_EQ(r->unmanaged_include(1), "b");
}

TEST(WireDecode, Uint32TakesTheLowBitsOfItsVarint) {
  // operation = 2^32 + 5 as a varint.
  auto r = decode_request(bytes({0x10, 0x85, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(r);
  // The varint is read whole and then cut to 32 bits. An oversized value is no error here, whereas
  // a key wider than 32 bits is.
  EXPECT_EQ(r->operation(), 5u);
}

// One malformed payload and the record and field its error must name.
struct BadPayload {
  const char* label;
  std::string payload;
  DecodeError error;
};

TEST(WireDecode, RequestDecodeErrors) {
  // The wide key, 0x80 0x80 0x80 0x80 0x10, is worth 2^32 and would turn into zero if cut to 32
  // bits. In the text rows, 0xC3 lacks its continuation byte, and 0xED 0xA0 0x80 would be the
  // surrogate U+D800. Faults on a known field name that field, as when operation comes with key
  // 0x12, wire type 2, in place of 0x10.
  const std::vector<BadPayload> cases = {
      {"key of value 0", bytes({0x00}), {"Request", ""}},
      {"wire type 6", bytes({0x0E}), {"Request", ""}},
      {"wire type 7", bytes({0x0F}), {"Request", ""}},
      {"key wider than 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}), {"Request", ""}},
      {"field number 0 with a wire type", bytes({0x02, 0x00}), {"Request", ""}},
      {"known varint sent as length", bytes({0x12, 0x01, 0x01}), {"Request", "operation"}},
      {"known text sent as varint", bytes({0x18, 0x01}), {"Request", "workspace"}},
      {"text that is not UTF-8", bytes({0x1A, 0x02, 0xC3, 0x28}), {"Request", "workspace"}},
      {"surrogate in text", bytes({0x22, 0x03, 0xED, 0xA0, 0x80}), {"Request", "stack"}},
      {"length past the end", bytes({0x1A, 0x05, 'a'}), {"Request", "workspace"}},
      {"truncated varint", bytes({0x10, 0x80}), {"Request", "operation"}},
      {"eleven-byte varint", bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       {"Request", "operation"}},
      {"unknown length past the end", bytes({0xD2, 0x03, 0x09, 'x'}), {"Request", ""}},
      {"stray end of group", bytes({0xDC, 0x03}), {"Request", ""}},
      {"unclosed group", bytes({0xDB, 0x03, 0x08, 0x01}), {"Request", ""}},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.payload);
    // This must stop the test, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
  }
}

TEST(WireDecode, ReplyErrorsNameTheNestedRecordAndField) {
  // logs entry whose line (tag 2) arrives as a varint.
  auto r = decode_reply(bytes({0x5A, 0x02, 0x10, 0x01}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DecodeError{"LogRecordWire", "line"}));
  EXPECT_EQ(r.error().text(), "LogRecordWire.line: invalid value");
  auto s = decode_reply(bytes({0x4A, 0x01, 0xFF}));  // job_state not UTF-8
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (DecodeError{"ReplyWire", "job_state"}));
  // 0x8A 0x01 is 138: tag 17, wire type 2. The nested record holds the key 0x41 and one of the
  // double's eight bytes.
  auto t = decode_reply(bytes({0x8A, 0x01, 0x02, 0x41, 0x00}));  // resources_diagnostic created_at cut short
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (DecodeError{"ResourceDiagnosticWire", "created_at"}));
}

TEST(WireDecode, EmptyPayloadIsADefaultRecord) {
  // A request with all fields at their defaults encodes to zero bytes, so zero bytes must decode
  // as well.
  auto r = decode_request(std::string_view{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol_version(), 0u);
}

TEST(WireReply, EveryKnownCodeMapsToItsAlternative) {
  // Each pair is a reply code and the position of its type in the variant, so reordering the
  // alternatives breaks this table.
  const std::vector<std::pair<std::uint32_t, std::size_t>> table = {
      {10, 0}, {20, 1}, {30, 2}, {40, 3}, {50, 4}, {60, 5}, {70, 6}, {80, 7}, {90, 8}, {100, 9}, {110, 10},
      {120, 11}, {130, 12}, {140, 13}, {150, 14}, {160, 15}, {170, 16}, {180, 17}, {190, 18}, {200, 19},
      {220, 20}, {360, 21}, {361, 22}};
  for (auto [c, index] : table) {
    auto reply = reply_from_wire(reply_with_code(c));
    ASSERT_TRUE(reply) << c;
    EXPECT_EQ(reply->index(), index) << c;
  }
  // Codes must match exactly: 11 follows a known code, 210 lies in the gap between 200 and 220,
  // and 362 is one past the last.
  for (std::uint32_t c : {0u, 1u, 2u, 3u, 11u, 210u, 362u, 4000000000u})
    EXPECT_FALSE(reply_from_wire(reply_with_code(c))) << c;
}

TEST(WireReply, EmptyTextsBecomeAbsentAndThePageCursorNeedsItsFlag) {
  ReplyWire status = reply_with_code(code::kJobStatus);
  status.set_job_id(4);
  status.set_job_state("Failed");
  auto no_error = std::get<JobStatusReply>(*reply_from_wire(status));
  EXPECT_FALSE(no_error.error);
  status.set_job_error("boom");
  EXPECT_EQ(std::get<JobStatusReply>(*reply_from_wire(status)).error, "boom");

  ReplyWire doctor = reply_with_code(code::kDoctor);
  doctor.set_doctor_daemon("ready");
  doctor.set_doctor_server_version("24.0.7");
  auto d = std::get<DoctorReply>(*reply_from_wire(doctor));
  EXPECT_FALSE(d.client_version);
  EXPECT_EQ(d.server_version, "24.0.7");

  ReplyWire page = reply_with_code(code::kResourcePage);
  // Zero is a legal cursor, so the value can't signal its own absence. Without the flag even 9 is
  // ignored; with it even 0 is returned.
  page.set_diagnostic_next(9);
  EXPECT_FALSE(std::get<ResourcePageReply>(*reply_from_wire(page)).next);
  page.set_diagnostic_has_next(true);
  page.set_diagnostic_next(0);
  EXPECT_EQ(std::get<ResourcePageReply>(*reply_from_wire(page)).next, 0u);

  ReplyWire unmanaged = reply_with_code(code::kUnmanagedApply);
  unmanaged.add_unmanaged_failures("a: docker exited with 1");
  unmanaged.set_unmanaged_removed_bytes(kRemovedBytesCap);
  auto u = std::get<UnmanagedApplyReply>(*reply_from_wire(unmanaged));
  EXPECT_FALSE(u.refused);
  EXPECT_EQ(u.failures, std::vector<std::string>{"a: docker exited with 1"});
  EXPECT_EQ(u.removed_bytes, 9223372036854775807ULL);
}

TEST(WireReply, VolumePreviewCarriesCandidatesAndSevenCounts) {
  ReplyWire w = reply_with_code(code::kManifestVolumePreview);
  auto* c = w.add_manifest_volume_gc_candidates();
  c->set_id("i");
  c->set_name("n");
  c->set_generation("g");
  c->set_reason("r");
  c->set_token("t");
  // Distinct counts expose two fields mapped to each other; equal values would hide it.
  w.set_volume_gc_protected_not_retired(1);
  w.set_volume_gc_protected_policy(2);
  w.set_volume_gc_protected_ambiguous_use(3);
  w.set_volume_gc_protected_lease(4);
  w.set_volume_gc_protected_session(5);
  w.set_volume_gc_protected_intent(6);
  w.set_volume_gc_excluded_unmanaged(7);
  auto back = decode_reply(encode_reply(w));
  ASSERT_TRUE(back);
  auto p = std::get<ManifestVolumePreviewReply>(*reply_from_wire(*back));
  ASSERT_EQ(p.candidates.size(), 1u);
  EXPECT_EQ(p.candidates[0], (GcCandidate{"i", "n", "g", "r", "t"}));
  EXPECT_EQ(std::vector<std::uint64_t>({p.protected_not_retired, p.protected_policy, p.protected_ambiguous_use,
                                        p.protected_lease, p.protected_session, p.protected_intent,
                                        p.excluded_unmanaged}),
            std::vector<std::uint64_t>({1, 2, 3, 4, 5, 6, 7}));
}

TEST(WirePolicy, OnlyOneAndTwoAreValid) {
  EXPECT_EQ(decode_setup_policy(1), SetupPolicy::Refresh);
  EXPECT_EQ(decode_setup_policy(2), SetupPolicy::Offline);
  // Zero is what an unset field reads as, so a request that leaves the policy out gets no default.
  for (std::uint32_t v : {0u, 3u, 255u}) EXPECT_FALSE(decode_setup_policy(v)) << v;
}

}  // namespace
}  // namespace vorn_service::wire
