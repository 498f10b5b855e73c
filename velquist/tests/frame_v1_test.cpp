/*
 * Checks the framed form of a Frame message: one version byte, a 32-bit length with the low byte
 * first, and a protobuf body. The decoder tests go from the header rules to malformed bodies and
 * on to unusual but valid ones. Their bodies are written out as bytes and wrapped by framed, whose
 * header is correct, so the outcome depends on the body alone. The encoder tests hold the output
 * against the protobuf runtime and feed it back to the decoder. A last test covers how a response
 * is derived from its request.
 */
#include "velquist/frame_v1.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fv = velquist::frame_v1;
using velquist_protocol::broker::v1::Frame;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts version 1 and the length in front of a body. For 300 bytes, 0x12C, the header is 01 2C 01
// 00 00.
Bytes framed(const Bytes& body) {
  Bytes out{0x01};
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Uses values that are easy to mangle: a payload with a NUL and a byte that is not UTF-8, the
// largest 64-bit request id, which needs a ten-byte varint, and trace text outside ASCII.
Frame full_frame() {
  Frame f;
  f.set_envelope_version(1);
  f.set_kind(velquist_protocol::broker::v1::FRAME_KIND_RESPONSE);
  f.set_payload_protocol(0x56524E01);
  // The length 10 covers two escaped bytes, a space and seven letters. Without it the string would
  // end at the leading NUL and be empty.
  f.set_payload(std::string("\x00\xff payload", 10));
  f.set_request_id(0xFFFFFFFFFFFFFFFFull);
  f.set_payload_encoding(static_cast<velquist_protocol::broker::v1::PayloadEncoding>(3));
  f.set_deadline_unix_ms(1'700'000'000'000ull);
  f.set_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  f.set_tracestate("vorn=t\xc3\xa9st");
  return f;
}

// Comparing the serialized bytes takes in the whole message, so an unknown field that was kept in
// one of the frames makes them differ.
bool same(const Frame& a, const Frame& b) { return a.SerializeAsString() == b.SerializeAsString(); }

}  // namespace

TEST(FrameV1Header, RefusalsAndWaitsFollowTheHeaderRules) {
  struct Case {
    const char* name;
    Bytes buffer;
    // 0: need more, 1: unsupported version, 2: too large, 3: frame
    int outcome;
  };
  // The length bytes 00 00 00 01 mean 0x01000000 = 16777216, exactly 16 MiB, so the decoder waits
  // for the body. With 01 00 00 01 the length is 16777217 and is refused from the header alone.
  const std::vector<Case> cases = {
      {"empty buffer waits", {}, 0},
      {"bad version decided on one byte", {0x02}, 1},
      {"bad version zero with a full header", {0x00, 0x00, 0x00, 0x00, 0x00}, 1},
      {"partial length word waits", {0x01, 0x00, 0x00}, 0},
      {"16 MiB announced waits for its body", {0x01, 0x00, 0x00, 0x00, 0x01}, 0},
      {"one byte over 16 MiB refused before any body", {0x01, 0x01, 0x00, 0x00, 0x01}, 2},
      {"largest length word refused", {0x01, 0xff, 0xff, 0xff, 0xff}, 2},
      {"empty body is a default frame", {0x01, 0x00, 0x00, 0x00, 0x00}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fv::try_decode_framed(c.buffer);
    switch (c.outcome) {
      case 0:
        // Too few bytes are no error: the outer result holds a value and the inner optional is
        // empty, which tells the caller to come back with more.
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        break;
      case 1:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), fv::FrameError(fv::UnsupportedVersion{c.buffer[0], 1}));
        break;
      case 2: {
        ASSERT_FALSE(r.has_value());
        const auto* t = std::get_if<fv::TooLarge>(&r.error());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->max, 16'777'216u);
        // Two cases with different lengths share this branch, so the exact length reported is
        // checked once after the loop.
        EXPECT_GT(t->len, 16'777'216u);
        break;
      }
      case 3:
        ASSERT_TRUE(r.has_value() && r->has_value());
        // Only the header is consumed, 1 version byte and 4 length bytes.
        EXPECT_EQ((*r)->consumed, 5u);
        EXPECT_TRUE(same((*r)->frame, Frame{}));
        break;
    }
  }
  auto over = fv::try_decode_framed(Bytes{0x01, 0x01, 0x00, 0x00, 0x01});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), fv::FrameError(fv::TooLarge{16'777'217, 16'777'216}));
}

TEST(FrameV1Body, MalformedBodiesAreDecodeErrors) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // One level more than the 100 that the next test accepts. Each start has its matching end, so
  // the depth is the only thing wrong with this body.
  Bytes deep_groups;
  for (int i = 0; i < 101; ++i) deep_groups.insert(deep_groups.end(), {0xA3, 0x01});  // field 20, start group
  for (int i = 0; i < 101; ++i) deep_groups.insert(deep_groups.end(), {0xA4, 0x01});  // field 20, end group
  // A field starts with a varint key, the field number times 8 plus the wire type: 0x0E is field 1
  // with type 6, and 0x42 is field 8, length-delimited. From field 16 on the key takes two bytes,
  // so A5 01 is 165, field 20 with type 5. In the case above 32 bits, the fifth byte 0x10 lands at
  // bit 28 and gives 2^32, one more than a 32-bit key can hold.
  const std::vector<Case> cases = {
      {"field number 0", {0x00}},
      {"wire type 6", {0x0E, 0x00}},
      {"wire type 7", {0x0F, 0x00}},
      {"known varint field as length-delimited", {0x0A, 0x00}},
      {"payload as varint", {0x20, 0x01}},
      {"traceparent as fixed32", {0x45, 0x00, 0x00, 0x00, 0x00}},
      {"request id as fixed64", {0x29, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"varint of eleven bytes", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"truncated varint", {0x08, 0x80}},
      {"key above 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}},
      {"key varint of six bytes", {0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}},
      {"length varint of six bytes", {0x22, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 'a'}},
      {"length runs past the end", {0x22, 0x05, 'a', 'b'}},
      {"huge length", {0x22, 0xff, 0xff, 0xff, 0xff, 0x0f}},
      {"traceparent not UTF-8", {0x42, 0x01, 0xff}},
      {"tracestate overlong NUL", {0x4A, 0x02, 0xC0, 0x80}},
      {"tracestate surrogate", {0x4A, 0x03, 0xED, 0xA0, 0x80}},
      {"tracestate above U+10FFFF", {0x4A, 0x04, 0xF4, 0x90, 0x80, 0x80}},
      {"tracestate cut multibyte", {0x4A, 0x02, 0xE2, 0x82}},
      {"end group without start", {0xA4, 0x01}},
      {"group never closed", {0xA3, 0x01, 0x08, 0x01}},
      {"group closed by another field", {0xA3, 0x01, 0xAC, 0x01}},
      {"groups nested 101 deep", deep_groups},
      {"unknown fixed32 cut short", {0xA5, 0x01, 0x00, 0x00}},
      {"unknown fixed64 cut short", {0xA1, 0x01, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fv::try_decode_framed(framed(c.body));
    ASSERT_FALSE(r.has_value());
    const auto* d = std::get_if<fv::Decode>(&r.error());
    ASSERT_NE(d, nullptr);
    // The wording is left open; only an empty description fails.
    EXPECT_FALSE(d->description.empty());
  }
}

TEST(FrameV1Body, AcceptedBodiesFollowProtobufRules) {
  // The leading 08 07 sets envelope version 7, which must survive the skipping. Each of the 100
  // groups opens and then holds B0 01 01, field 22 with the varint 1, so plain fields are skipped
  // at every depth too.
  Bytes deep_groups{0x08, 0x07};
  for (int i = 0; i < 100; ++i) deep_groups.insert(deep_groups.end(), {0xA3, 0x01, 0xB0, 0x01, 0x01});
  for (int i = 0; i < 100; ++i) deep_groups.insert(deep_groups.end(), {0xA4, 0x01});

  struct Case {
    const char* name;
    Bytes body;
    Frame expected;
  };
  // Applies one setter to a default frame, so a field the setter leaves alone is expected at its
  // default.
  auto with = [](auto set) {
    Frame f;
    set(f);
    return f;
  };
  // The padded key 88 80 80 80 00 still has the value 8, field 1 as a varint. The value 85 80 80
  // 80 10 is 2^32 + 5, of which a 32-bit field keeps 5. Ten varint bytes with all 64 bits set are
  // -1 for an enum.
  const std::vector<Case> cases = {
      {"unknown varint field is dropped", {0xA0, 0x01, 0x05, 0x08, 0x01},
       with([](Frame& f) { f.set_envelope_version(1); })},
      {"unknown fields of every wire type are skipped",
       {0xA1, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xA2, 0x01, 0x02, 'x', 'y', 0xA5, 0x01, 1, 2, 3, 4, 0xA3, 0x01, 0x08,
        0x09, 0xA4, 0x01, 0x28, 0x2A},
       with([](Frame& f) { f.set_request_id(42); })},
      {"groups nested 100 deep are skipped", deep_groups, with([](Frame& f) { f.set_envelope_version(7); })},
      {"last occurrence wins", {0x08, 0x01, 0x22, 0x01, 'a', 0x08, 0x02, 0x22, 0x01, 'b'},
       with([](Frame& f) {
         f.set_envelope_version(2);
         f.set_payload("b");
       })},
      {"fields in any order", {0x28, 0x01, 0x08, 0x01}, with([](Frame& f) {
         f.set_request_id(1);
         f.set_envelope_version(1);
       })},
      {"padded five-byte key", {0x88, 0x80, 0x80, 0x80, 0x00, 0x03}, with([](Frame& f) { f.set_envelope_version(3); })},
      {"32-bit field keeps the low bits", {0x08, 0x85, 0x80, 0x80, 0x80, 0x10},
       with([](Frame& f) { f.set_envelope_version(5); })},
      {"payload needs no UTF-8", {0x22, 0x02, 0xff, 0xfe}, with([](Frame& f) { f.set_payload("\xff\xfe"); })},
      {"multibyte UTF-8 trace text", {0x42, 0x07, 0xC3, 0xA9, 0xF0, 0x9D, 0x84, 0x9E, 'x'},
       with([](Frame& f) { f.set_traceparent("\xC3\xA9\xF0\x9D\x84\x9Ex"); })},
      {"negative kind from a ten-byte varint",
       {0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       with([](Frame& f) { f.set_kind(static_cast<velquist_protocol::broker::v1::FrameKind>(-1)); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fv::try_decode_framed(framed(c.body));
    ASSERT_TRUE(r.has_value()) << std::get<fv::Decode>(r.error()).description;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->consumed, 5 + c.body.size());
    EXPECT_TRUE(same((*r)->frame, c.expected)) << (*r)->frame.ShortDebugString();
  }
}

TEST(FrameV1Encode, MatchesTheProtobufRuntimeAndRoundTrips) {
  const Frame f = full_frame();
  auto bytes = fv::encode_framed(f);
  ASSERT_TRUE(bytes.has_value());
  const std::string reference = f.SerializeAsString();
  ASSERT_EQ(bytes->size(), 5 + reference.size());
  EXPECT_EQ(std::string(bytes->begin() + 5, bytes->end()), reference);
  EXPECT_EQ(fv::encoded_body_len(f), reference.size());

  auto back = fv::try_decode_framed(*bytes);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->consumed, bytes->size());
  EXPECT_TRUE(same((*back)->frame, f));
}

TEST(FrameV1Encode, NegativeEnumTakesTenBytes) {
  Frame f;
  f.set_payload_encoding(static_cast<velquist_protocol::broker::v1::PayloadEncoding>(-2));
  auto bytes = fv::encode_framed(f);
  ASSERT_TRUE(bytes.has_value());
  // Key 0x30 is field 6 as a varint. A negative enum is extended to 64 bits, so -2 becomes FE,
  // eight times FF and 01, ten bytes; with the key that makes 11, the 0x0b of the length.
  const Bytes expected = {0x01, 0x0b, 0x00, 0x00, 0x00, 0x30, 0xfe, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(std::string(bytes->begin() + 5, bytes->end()), f.SerializeAsString());
}

TEST(FrameV1Encode, BodyOfExactly16MiBPassesAndOneMoreByteIsRefused) {
  Frame f;
  // key (1) + length varint (4) + payload = 16 MiB exactly.
  f.set_payload(std::string(16'777'211, 'p'));
  auto bytes = fv::encode_framed(f);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 5u + 16'777'216u);
  // Bytes 1 and 4 are the lowest and highest byte of the length, which reads 00 00 00 01 for 16
  // MiB.
  EXPECT_EQ((*bytes)[1], 0x00);
  EXPECT_EQ((*bytes)[4], 0x01);
  auto back = fv::try_decode_framed(*bytes);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->frame.payload().size(), 16'777'211u);

  // The payload length still fits a four-byte varint, so the body grows by exactly one byte, to
  // 16777217.
  f.mutable_payload()->push_back('q');
  auto refused = fv::encode_framed(f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fv::FrameError(fv::TooLarge{16'777'217, 16'777'216}));
}

TEST(FrameV1Response, CopiesPairingFieldsAndResetsTheRest) {
  // full_frame already has version 1 and the response kind, the very values expected in the reply.
  // They are changed here so that copying them from the request would show.
  Frame request = full_frame();
  request.set_envelope_version(7);
  request.set_kind(velquist_protocol::broker::v1::FRAME_KIND_REQUEST);
  request.set_deadline_unix_ms(5000);
  const Frame r = velquist_protocol::broker::v1::response_to(request, "reply");
  EXPECT_EQ(r.envelope_version(), 1u);
  EXPECT_EQ(r.kind(), velquist_protocol::broker::v1::FRAME_KIND_RESPONSE);
  EXPECT_EQ(r.payload_protocol(), request.payload_protocol());
  EXPECT_EQ(r.payload(), "reply");
  EXPECT_EQ(r.request_id(), request.request_id());
  EXPECT_EQ(r.payload_encoding(), request.payload_encoding());
  EXPECT_EQ(r.deadline_unix_ms(), 0u);
  EXPECT_EQ(r.traceparent(), request.traceparent());
  EXPECT_EQ(r.tracestate(), request.tracestate());
}
