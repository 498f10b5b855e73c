#pragma once
// The macOS guest of a manifest stack: whether a stack may have one, and the
// settings of the guest container that its creation profile renders. A guest
// stack's container runs a fixed outside image that boots macOS under KVM;
// its tasks reach the guest over ssh on the host's loopback interface. All
// of this is pure: the host's devices are read once into an observation
// that the caller passes in, and every refusal is one message text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/manifest.hpp"
#include "vorn_manifest/runtime.hpp"
#include "vorn_setup/ensure.hpp"
#include "vorn_setup/plan.hpp"

namespace vorn_manifest {

inline constexpr std::string_view kMacosGuestKind = "macos-x64-guest";

// What the host offers a guest container.
struct GuestHostCapability {
  std::string os;  // "linux", "macos"
  bool kvm = false;
  bool tun = false;
  bool operator==(const GuestHostCapability&) const = default;
};

// Linux: both devices must be openable for reading and writing by the
// daemon. macOS: no devices, nothing probed. Never fails: a device that
// cannot be opened is reported absent.
GuestHostCapability observe_manifest_guest_host_capability();

// Nothing for a stack without a guest, the guest's settings, or a refusal
// (an unsupported kind, image, transport, storage, sizing or host).
[[nodiscard]] Outcome<std::optional<vorn_setup::SetupMacosGuest>> derive_manifest_macos_guest(
    const vorn_core::manifest::Stack& stack, const GuestHostCapability& host);

// 1 to 64 ASCII letters, digits, "-", "." and "_", starting with a letter.
bool valid_manifest_guest_ssh_user(std::string_view user);
// A refusal unless the workdir is a normalised absolute path.
[[nodiscard]] Outcome<void> validate_manifest_guest_workdir(std::string_view workdir);
// A refusal unless exactly one volume is mounted at /storage, named
// `storage`, machine-wide and pinned.
[[nodiscard]] Outcome<void> validate_manifest_macos_guest_storage(const std::vector<vorn_core::manifest::Volume>& volumes);
// The fixed outside guest image (vorn_setup::kMacosGuestRepository), pinned.
bool valid_manifest_macos_guest_image(std::string_view image);
// A "~/" or absolute path inside the guest, given back unchanged; a refusal
// for an unsafe or unnormalised one.
[[nodiscard]] Outcome<std::string> normalize_manifest_guest_payload_destination(std::string_view destination);

}  // namespace vorn_manifest
