// What the client does with the daemon's reply bytes: the envelope checks,
// ReplyWire decoding and the mapping to a typed Reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn_service/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_service;
  std::span<const std::uint8_t> bytes(data, size);
  if (auto reply = wire::decode_reply(bytes)) {
    (void)wire::reply_from_wire(*reply);
    std::string again = wire::encode_reply(*reply);
    auto back = wire::decode_reply(again);
    if (!back || wire::encode_reply(*back) != again) std::abort();
  }
  auto frame = hosket_api::daemon_frame_v1::DaemonFrameCodec{}.decode(bytes);
  if (frame && *frame) (void)transport::decode_response_frame((*frame)->frame, transport::kRequestId);
  return 0;
}
