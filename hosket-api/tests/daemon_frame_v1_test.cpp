/*
 * Pins the wire form of daemon frames and the copying of fields between a request, its response
 * and the backend's type. A frame is one version byte, a four-byte little-endian body length and
 * the body. Encoding gives bytes or an error, while decoding has three outcomes: an error, a value
 * holding no frame yet because more bytes are needed, or a frame with the count of bytes it used.
 * A reader must remove exactly that count before decoding again. Most tests start from one shared
 * request and its fixed bytes.
 */
#include "hosket_api/daemon_frame_v1.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace hosket_api::daemon_frame_v1;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The kind is left at its default, so the encoded request has no bytes for it.
DaemonFrame request_abc() {
  DaemonFrame f;
  f.envelope_version = 1;
  f.payload_protocol = 0x56524E01;
  f.payload = "abc";
  f.request_id = 1;
  return f;
}

// The length 0x0f announces 15 body bytes. With the five in front that makes 20, the consumed
// count the tests expect.
const Bytes kRequestAbcBytes = {0x01, 0x0f, 0x00, 0x00, 0x00, 0x08, 0x01, 0x18, 0x81, 0x9c,
                                0xc9, 0xb2, 0x05, 0x22, 0x03, 0x61, 0x62, 0x63, 0x28, 0x01};

// Checks the consumed count and unwraps both layers. An error or a missing frame is recorded as a
// failure, and a default frame is returned so that the caller's comparison never dereferences an
// empty result.
DaemonFrame decoded_or_fail(const std::expected<std::optional<DecodedDaemonFrame>, DaemonFrameError>& r,
                            std::size_t expected_consumed) {
  EXPECT_TRUE(r.has_value());
  if (!r.has_value() || !r->has_value()) {
    ADD_FAILURE() << "no frame decoded";
    return {};
  }
  EXPECT_EQ((*r)->consumed, expected_consumed);
  return (*r)->frame;
}

}  // namespace

TEST(DaemonFrameCodec, RequestFrameHasItsExactBytes) {
  const DaemonFrameCodec codec;
  auto bytes = codec.encode(request_abc());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, kRequestAbcBytes);
  EXPECT_EQ(decoded_or_fail(codec.decode(kRequestAbcBytes), 20), request_abc());
}

TEST(DaemonFrameCodec, DefaultFrameIsFiveBytes) {
  const DaemonFrameCodec codec;
  auto bytes = codec.encode(DaemonFrame{});
  ASSERT_TRUE(bytes.has_value());
  // Fields at their defaults take no bytes, so the body length is 0 and only the header remains.
  EXPECT_EQ(*bytes, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(decoded_or_fail(codec.decode(*bytes), 5), DaemonFrame{});
}

TEST(DaemonFrameCodec, ResponseFrameBytes) {
  // kind 1, envelope 1, protocol and request id of the request, payload "ok".
  const DaemonFrame response = DaemonFrame::response_to(request_abc(), "ok");
  auto bytes = DaemonFrameCodec{}.encode(response);
  ASSERT_TRUE(bytes.has_value());
  // The body is 16 bytes against the request's 15: the payload is one byte shorter and the kind,
  // no longer the default, adds two.
  const Bytes expected = {0x01, 0x10, 0x00, 0x00, 0x00, 0x08, 0x01, 0x10, 0x01, 0x18, 0x81,
                          0x9c, 0xc9, 0xb2, 0x05, 0x22, 0x02, 0x6f, 0x6b, 0x28, 0x01};
  EXPECT_EQ(*bytes, expected);
}

TEST(DaemonFrameCodec, ErrorsMapFromTheCore) {
  const DaemonFrameCodec codec;
  // The version is judged from the first byte alone, before any length has arrived.
  auto bad_version = codec.decode(Bytes{0x02});
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_EQ(bad_version.error(), DaemonFrameError(DaemonFrameError::UnsupportedVersion{2, 1}));

  // The length reads 1 + 2^24 = 16,777,217, one over the limit. It is refused from the header,
  // without waiting for a body.
  auto too_large = codec.decode(Bytes{0x01, 0x01, 0x00, 0x00, 0x01});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), DaemonFrameError(DaemonFrameError::TooLarge{16'777'217, 16'777'216}));

  // field 8 (traceparent) holding a byte that is not UTF-8
  auto malformed = codec.decode(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x42, 0x01, 0xff});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().is<DaemonFrameError::Malformed>());

  DaemonFrame huge;
  // The payload alone is within the limit, but its tag byte and four-byte length bring the body to
  // 16,777,212 + 5 = 16,777,217.
  huge.payload.assign(16'777'212, 'x');
  auto refused = codec.encode(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DaemonFrameError(DaemonFrameError::TooLarge{16'777'217, 16'777'216}));
}

TEST(DaemonFrameCodec, ReaderLoopSplitsBackToBackFramesFedByteByByte) {
  const DaemonFrameCodec codec;
  // A payload of 300 bytes pushes the body past 255, so the header's second length byte is used
  // too.
  DaemonFrame second = DaemonFrame::response_to(request_abc(), std::string(300, 'z'));
  second.traceparent = "00-trace-01";
  second.tracestate = "k=v";
  auto second_bytes = codec.encode(second);
  ASSERT_TRUE(second_bytes.has_value());

  Bytes stream = kRequestAbcBytes;
  stream.insert(stream.end(), second_bytes->begin(), second_bytes->end());

  // The whole stream at once: the first frame only, with its own byte count.
  EXPECT_EQ(decoded_or_fail(codec.decode(stream), 20), request_abc());

  // A reader that receives one byte at a time sees "need more" until each
  // frame is complete, never an error.
  Bytes buffer;
  std::vector<DaemonFrame> got;
  for (std::uint8_t b : stream) {
    buffer.push_back(b);
    auto r = codec.decode(buffer);
    ASSERT_TRUE(r.has_value());
    if (!r->has_value()) continue;
    got.push_back((*r)->frame);
    // Only the used bytes go; anything after them would be the start of the next frame.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>((*r)->consumed));
  }
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], request_abc());
  EXPECT_EQ(got[1], second);
}

TEST(DaemonFrame, ResponseToResetsVersionAndDeadline) {
  DaemonFrame request = request_abc();
  request.envelope_version = 7;
  request.deadline_unix_ms = 5000;
  request.payload_encoding = 0;
  request.traceparent = "tp";
  request.tracestate = "ts";
  const DaemonFrame r = DaemonFrame::response_to(request, "out");
  EXPECT_EQ(r.envelope_version, 1u);
  EXPECT_EQ(r.kind, kKindResponse);
  EXPECT_EQ(r.deadline_unix_ms, 0u);
  EXPECT_EQ(r.payload, "out");
  EXPECT_EQ(r.request_id, request.request_id);
  EXPECT_EQ(r.payload_protocol, request.payload_protocol);
  EXPECT_EQ(r.payload_encoding, request.payload_encoding);
  EXPECT_EQ(r.traceparent, "tp");
  EXPECT_EQ(r.tracestate, "ts");
}

TEST(DaemonFrame, BackendConversionKeepsEveryField) {
  DaemonFrame f;
  f.envelope_version = 3;
  f.kind = -5;
  f.payload_protocol = 0xFFFFFFFF;
  // The explicit length is needed because the payload starts with a zero byte, where a plain C
  // string would end.
  f.payload = std::string("\0\x01\x02", 3);
  f.request_id = 0x8000000000000000ull;
  f.payload_encoding = 9;
  f.deadline_unix_ms = 123;
  f.traceparent = "a";
  f.tracestate = "b";
  // The values sit at awkward spots, such as a negative kind and a request id with only its top
  // bit set, so a narrowed or wrongly signed field would show up here and in the codec round trip
  // below.
  EXPECT_EQ(DaemonFrame::from_backend(f.to_backend()), f);
  auto bytes = DaemonFrameCodec{}.encode(f);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(decoded_or_fail(DaemonFrameCodec{}.decode(*bytes), bytes->size()), f);
}
