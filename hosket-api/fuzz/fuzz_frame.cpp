// libFuzzer target: daemon frame decoding. Any input must decode to a frame,
// "need more" or an error without crashing; a decoded frame must survive an
// encode/decode round trip unchanged, be read the same way by the protobuf
// runtime, and every shorter prefix of its bytes must only ask for more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hosket_api/daemon_frame_v1.hpp"

using hosket_api::daemon_frame_v1::DaemonFrame;
using hosket_api::daemon_frame_v1::DaemonFrameCodec;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DaemonFrameCodec codec;
  const std::span<const std::uint8_t> input(data, size);
  auto decoded = codec.decode(input);
  if (!decoded || !decoded->has_value()) return 0;

  const DaemonFrame& frame = (*decoded)->frame;
  const std::size_t consumed = (*decoded)->consumed;
  check(consumed >= 5 && consumed <= size);

  // The protobuf runtime is more lenient than our decoder, never stricter.
  velquist_protocol::broker::v1::Frame reference;
  check(reference.ParseFromArray(data + 5, static_cast<int>(consumed - 5)));
  check(DaemonFrame::from_backend(std::move(reference)) == frame);

  auto encoded = codec.encode(frame);
  check(encoded.has_value());
  // Only the two enumerations can grow: a negative value that arrived as a
  // short varint is written in its ten-byte form.
  check(encoded->size() <= consumed + 10);
  auto again = codec.decode(*encoded);
  check(again.has_value() && again->has_value());
  check((*again)->consumed == encoded->size());
  check((*again)->frame == frame);

  for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, consumed - 1}) {
    if (cut >= consumed) continue;
    auto partial = codec.decode(input.first(cut));
    check(partial.has_value() && !partial->has_value());
  }
  return 0;
}
