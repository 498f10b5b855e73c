/*
 * Converts between DaemonFrame, a plain value type, and the broker protocol's Frame, and turns
 * frames into bytes and back. Encoding goes from DaemonFrame through to_backend to the velquist
 * frame functions; decoding takes the reverse path through from_backend. Errors are translated on
 * the way out, and nothing is kept between calls.
 */
#include "hosket_api/daemon_frame_v1.hpp"

namespace hosket_api::daemon_frame_v1 {

namespace core = velquist::frame_v1;
using velquist_protocol::broker::v1::FrameKind;
using velquist_protocol::broker::v1::PayloadEncoding;

// Has to list the same fields as from_backend: one added to only one of them is silently lost on
// that path.
Frame DaemonFrame::to_backend() const {
  Frame frame;
  frame.set_envelope_version(envelope_version);
  // The cast does not check the number, so a kind without a named enumerator is carried through as
  // it is.
  frame.set_kind(static_cast<FrameKind>(kind));
  frame.set_payload_protocol(payload_protocol);
  frame.set_payload(payload);
  frame.set_request_id(request_id);
  frame.set_payload_encoding(static_cast<PayloadEncoding>(payload_encoding));
  frame.set_deadline_unix_ms(deadline_unix_ms);
  frame.set_traceparent(traceparent);
  frame.set_tracestate(tracestate);
  return frame;
}

// Moves the payload and trace strings out of the frame, so the caller must not rely on them
// afterwards.
DaemonFrame DaemonFrame::from_backend(Frame&& frame) {
  DaemonFrame out;
  out.envelope_version = frame.envelope_version();
  out.kind = static_cast<std::int32_t>(frame.kind());
  out.payload_protocol = frame.payload_protocol();
  out.payload = std::move(*frame.mutable_payload());
  out.request_id = frame.request_id();
  out.payload_encoding = static_cast<std::int32_t>(frame.payload_encoding());
  out.deadline_unix_ms = frame.deadline_unix_ms();
  out.traceparent = std::move(*frame.mutable_traceparent());
  out.tracestate = std::move(*frame.mutable_tracestate());
  return out;
}

DaemonFrame DaemonFrame::response_to(const DaemonFrame& request, std::string payload) {
  return from_backend(velquist_protocol::broker::v1::response_to(request.to_backend(), std::move(payload)));
}

// Whatever is neither of the two tested errors becomes Malformed, including an alternative added
// to FrameError later.
DaemonFrameError DaemonFrameError::from_backend(const core::FrameError& error) {
  if (const auto* v = std::get_if<core::UnsupportedVersion>(&error))
    return DaemonFrameError(*v);
  if (const auto* t = std::get_if<core::TooLarge>(&error)) return DaemonFrameError(*t);
  return DaemonFrameError(Malformed{});
}

std::expected<std::vector<std::uint8_t>, DaemonFrameError> DaemonFrameCodec::encode(const DaemonFrame& frame) const {
  auto bytes = core::encode_framed(frame.to_backend());
  if (!bytes) return std::unexpected(DaemonFrameError::from_backend(bytes.error()));
  return std::move(*bytes);
}

// Has three outcomes: an error, success with an empty optional when the backend yields no frame,
// or a frame with its consumed count. The buffer is only a view, so advancing past those bytes is
// left to the caller.
std::expected<std::optional<DecodedDaemonFrame>, DaemonFrameError> DaemonFrameCodec::decode(
    std::span<const std::uint8_t> buffer) const {
  auto decoded = core::try_decode_framed(buffer);
  if (!decoded) return std::unexpected(DaemonFrameError::from_backend(decoded.error()));
  if (!decoded->has_value()) return std::nullopt;
  auto& value = **decoded;
  return DecodedDaemonFrame{DaemonFrame::from_backend(std::move(value.frame)), value.consumed};
}

std::expected<std::optional<DecodedDaemonFrame>, DaemonFrameError> DaemonFrameCodec::decode(
    std::string_view buffer) const {
  return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
}

}  // namespace hosket_api::daemon_frame_v1
