#pragma once
// The daemon frame as the rest of vorn sees it: a plain owned envelope value,
// a stateless codec over byte buffers and its error. Reading from and writing
// to the socket, deadlines and the daemon protocol's own (smaller) size limit
// belong to the callers.
//
// A reader keeps the bytes received so far in one buffer, calls `decode` on
// the whole buffer after every read, reads again while it answers "need more"
// (nullopt), and on success drops the reported number of bytes from the front.
// A writer sends the bytes of `encode` as they are.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velquist/frame_v1.hpp"

namespace hosket_api::daemon_frame_v1 {

using velquist_protocol::broker::v1::Frame;

// Largest body a frame may carry (16 MiB).
inline constexpr std::size_t kMaxFrameBodyLen = velquist::frame_v1::kMaxFrameBodyLen;
// The only frame format version.
inline constexpr std::uint8_t kFrameVersion = velquist::frame_v1::kFrameVersion;
inline constexpr std::int32_t kKindRequest = 0;
inline constexpr std::int32_t kKindResponse = 1;

// The envelope, fields in field-number order.
struct DaemonFrame {
  std::uint32_t envelope_version = 0;
  std::int32_t kind = 0;
  std::uint32_t payload_protocol = 0;
  std::string payload;
  std::uint64_t request_id = 0;
  std::int32_t payload_encoding = 0;
  std::uint64_t deadline_unix_ms = 0;
  std::string traceparent;
  std::string tracestate;

  // A `Frame` with every field copied.
  Frame to_backend() const;
  // Every field of `frame` moved across unchanged.
  static DaemonFrame from_backend(Frame&& frame);
  // The response to `request` carrying `payload`: kind 1, envelope version 1,
  // no deadline; protocol, request id, encoding and trace texts of the request.
  static DaemonFrame response_to(const DaemonFrame& request, std::string payload);

  bool operator==(const DaemonFrame&) const = default;
};

// What went wrong with a frame. It has no text of its own: each caller turns
// it into its own error and wording.
class [[nodiscard]] DaemonFrameError {
 public:
  // The first byte of a frame is not 0x01.
  using UnsupportedVersion = velquist::frame_v1::UnsupportedVersion;
  // The body length, announced or computed, exceeds 16 MiB.
  using TooLarge = velquist::frame_v1::TooLarge;
  // The body is not a valid `Frame`.
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };
  using Variant = std::variant<UnsupportedVersion, TooLarge, Malformed>;

  DaemonFrameError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  // UnsupportedVersion and TooLarge keep their fields; Decode becomes
  // Malformed and its description is dropped.
  [[nodiscard]] static DaemonFrameError from_backend(const velquist::frame_v1::FrameError& error);

  // Which error it is.
  const Variant& value() const { return value_; }
  // Whether it is the error T.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  // The error T, or null when it is another.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  bool operator==(const DaemonFrameError&) const = default;

 private:
  Variant value_;
};

// One decoded frame and the number of bytes of the buffer it used.
struct DecodedDaemonFrame {
  DaemonFrame frame;
  std::size_t consumed = 0;
};

// Stateless: one value may serve any number of connections at once.
class DaemonFrameCodec {
 public:
  // The bytes of one complete frame, or TooLarge.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DaemonFrameError> encode(const DaemonFrame& frame) const;
  // nullopt when more bytes are needed; else the first frame of `buffer` with
  // its byte count, or the error. Bytes after the frame are not examined.
  [[nodiscard]] std::expected<std::optional<DecodedDaemonFrame>, DaemonFrameError> decode(
      std::span<const std::uint8_t> buffer) const;
  [[nodiscard]] std::expected<std::optional<DecodedDaemonFrame>, DaemonFrameError> decode(std::string_view buffer) const;
};

}  // namespace hosket_api::daemon_frame_v1
