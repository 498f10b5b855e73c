// What the daemon does with untrusted bytes before any operation runs: frame
// decoding, Request decoding and every request check. The input is tried both
// as a whole frame and as a bare Request payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn_service/diagnostics_validate.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/wire_validate.hpp"

namespace {

using namespace vorn_service;

void check_everything(const wire::Request& r) {
  namespace wv = wire_validate;
  namespace dv = diagnostics_validate;
  (void)wv::validate_setup_ensure_request_wire(r);
  (void)wv::validate_setup_adopt_request_wire(r);
  (void)wv::validate_manifest_ensure_request_wire(r);
  (void)wv::validate_manifest_app_task_request_wire(r);
  (void)wv::validate_manifest_converge_request_wire(r);
  (void)wv::validate_unmanaged_apply_request_wire(r);
  (void)dv::validate_registry_diagnostics_request_wire(r);
  (void)dv::validate_doctor_request_wire(r);
  (void)dv::validate_setup_gc_preview_request_wire(r);
  (void)dv::validate_setup_gc_apply_request_wire(r);
  (void)dv::validate_setup_done_request_wire(r);
  (void)dv::validate_setup_retired_stop_request_wire(r);
  (void)dv::validate_setup_reconcile_preview_request_wire(r);
  (void)dv::validate_setup_reconcile_repair_missing_request_wire(r);
  (void)dv::validate_manifest_volume_gc_preview_request_wire(r);
  (void)dv::validate_manifest_volume_gc_apply_request_wire(r);
  (void)dv::validate_manifest_volume_release_apply_request_wire(r);
  (void)dispatch::setup_prepare_request(r);
  (void)dispatch::setup_task_request(r);
  (void)dispatch::setup_ensure_request(r);
  (void)dispatch::setup_adopt_request(r);
  (void)transport::operation_budget(r);
  // A decoded request re-encodes to bytes that decode to the same request.
  std::string again = wire::encode_request(r);
  auto back = wire::decode_request(again);
  if (!back || wire::encode_request(*back) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto frame = hosket_api::daemon_frame_v1::DaemonFrameCodec{}.decode(bytes);
  if (frame && *frame) {
    if (auto r = wire::decode_request((*frame)->frame.payload)) check_everything(*r);
  }
  if (auto r = wire::decode_request(bytes)) check_everything(*r);
  return 0;
}
