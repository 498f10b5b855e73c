#pragma once
// The framing core of the daemon socket: one frame is the version byte 0x01,
// the body length L as an unsigned 32-bit little-endian word, and L bytes of
// the protocol-buffer envelope `Frame`. Frames may follow one another on a
// stream; decoding consumes exactly 5 + L bytes and leaves the rest.
//
// The body codec is written out here rather than taken from the protobuf
// runtime so that its refusals are exact and stable: a known field with the
// wrong wire type, invalid UTF-8 in a text field and over-long varints are
// decode failures, unknown fields are skipped, the last occurrence of a field
// wins. Nothing here allocates before the length check has passed, nothing
// aborts on input, and no state is kept between calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velquist/broker/v1/frame.pb.h"

namespace velquist_protocol::broker::v1 {

// The response envelope to `request` carrying `payload`: kind response,
// envelope version 1, no deadline, and the request's protocol, request id,
// payload encoding and trace texts.
Frame response_to(const Frame& request, std::string payload);

}  // namespace velquist_protocol::broker::v1

namespace velquist::frame_v1 {

using velquist_protocol::broker::v1::Frame;

// The only frame format version.
inline constexpr std::uint8_t kFrameVersion = 0x01;
// Version byte plus length word.
inline constexpr std::size_t kFrameHeaderLen = 5;
// Largest body a frame may announce or carry (16 MiB).
inline constexpr std::size_t kMaxFrameBodyLen = 16 * 1024 * 1024;
// Deepest nesting of unknown groups that decoding skips.
inline constexpr std::size_t kMaxGroupDepth = 100;

struct UnsupportedVersion {
  std::uint8_t found = 0;
  std::uint8_t expected = kFrameVersion;
  bool operator==(const UnsupportedVersion&) const = default;
};

struct TooLarge {
  std::size_t len = 0;
  std::size_t max = kMaxFrameBodyLen;
  bool operator==(const TooLarge&) const = default;
};

// The body is not a valid `Frame`; `description` says why.
struct Decode {
  std::string description;
  bool operator==(const Decode&) const = default;
};

using FrameError = std::variant<UnsupportedVersion, TooLarge, Decode>;

// The first frame of a buffer and the number of bytes it occupies (5 + L).
struct DecodedFrame {
  Frame frame;
  std::size_t consumed = 0;
};

// The encoded body length of `frame`: every field that is not at its default,
// key plus value.
std::size_t encoded_body_len(const Frame& frame);

// The bytes of one complete frame, or TooLarge (with the computed body
// length) when the body would exceed kMaxFrameBodyLen; nothing is allocated
// then.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FrameError> encode_framed(const Frame& frame);

// The first frame of `buffer`: nullopt when more bytes are needed, the frame
// with its byte count, or a FrameError. A first byte other than 0x01 and an
// announced length above 16 MiB are refused as soon as they can be seen, so a
// reader never waits for or stores such a body.
[[nodiscard]] std::expected<std::optional<DecodedFrame>, FrameError> try_decode_framed(
    std::span<const std::uint8_t> buffer);
[[nodiscard]] std::expected<std::optional<DecodedFrame>, FrameError> try_decode_framed(std::string_view buffer);

// Decodes exactly `body` as a `Frame` body (no header).
[[nodiscard]] std::expected<Frame, Decode> decode_body(std::span<const std::uint8_t> body);

}  // namespace velquist::frame_v1
