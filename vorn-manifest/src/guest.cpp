/*
 * Decides whether a manifest stack may run a macOS guest and turns its declaration into the
 * settings of the guest container. The host's devices are probed separately and passed in as a
 * plain value, so the derivation itself touches no device. It runs its checks in a fixed order,
 * delegating image, user and storage to the validators here, and the first failure becomes the
 * refusal text. The workdir and payload validators stand apart from that path and are for callers
 * to apply.
 */
#include "vorn_manifest/guest.hpp"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "vorn_base/text.hpp"

namespace vorn_manifest {

using vorn_core::manifest::Stack;
using vorn_core::manifest::Volume;

namespace {

constexpr std::size_t kMaxSshUserBytes = 64;
constexpr std::size_t kMaxPayloadDestinationBytes = 4096;
// The largest value of the 16-bit fields that the ports and the core count are narrowed to.
constexpr std::uint64_t kMaxNative = 65535;

// Plain range tests, so the result does not depend on the locale as the standard character
// functions do.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string guest_image_message() {
  return fmt::format(
      "macOS guest stack must use the fixed guest image {} (or a Docker Hub registry alias of it such as docker.io/{}) "
      "pinned by sha256 digest, as {}@sha256:<digest>",
      vorn_setup::kMacosGuestRepository, vorn_setup::kMacosGuestRepository, vorn_setup::kMacosGuestRepository);
}

}  // namespace

GuestHostCapability observe_manifest_guest_host_capability() {
#if defined(__APPLE__)
  return GuestHostCapability{"macos", false, false};
#else
  // A missing device and one without permission both read as false. access() judges by the real
  // user id, not the effective one.
  return GuestHostCapability{"linux", ::access("/dev/kvm", R_OK | W_OK) == 0, ::access("/dev/net/tun", R_OK | W_OK) == 0};
#endif
}

bool valid_manifest_guest_ssh_user(std::string_view user) {
  // The empty check must come first, because front() on an empty view is undefined.
  if (user.empty() || user.size() > kMaxSshUserBytes || !ascii_letter(user.front())) return false;
  return std::all_of(user.begin(), user.end(),
                     [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_'; });
}

Outcome<void> validate_manifest_guest_workdir(std::string_view workdir) {
  if (!normalized_container_path(workdir)) return std::unexpected("macOS guest workdir is not a normalized absolute path");
  return {};
}

Outcome<void> validate_manifest_macos_guest_storage(const std::vector<Volume>& volumes) {
  const Volume* storage = nullptr;
  std::size_t at_storage = 0;
  // Volumes are found by where they are mounted, not by name. A misnamed volume at /storage is
  // therefore counted and gets the second, more precise message.
  for (const auto& v : volumes) {
    if (v.mount_at() != "/storage") continue;
    ++at_storage;
    storage = &v;
  }
  // Refuses none as well as several, so the pointer is set whenever the code goes on.
  if (at_storage != 1)
    return std::unexpected("macOS guest requires exactly one declared durable `storage` volume mounted at /storage");
  if (storage->name != "storage" || storage->scope != vorn_core::manifest::VolumeScope::Machine ||
      storage->retention != vorn_core::manifest::VolumeRetention::Pinned)
    return std::unexpected(
        "macOS guest storage must be named `storage` with scope = `machine`, destination = `/storage`, and retention = "
        "`pinned`");
  return {};
}

bool valid_manifest_macos_guest_image(std::string_view image) {
  // Both checks are needed: the first demands the digest pin, the second ties the image to the
  // fixed repository or an alias of it.
  return valid_manifest_pinned_image(image) && vorn_setup::valid_macos_guest_image(image);
}

Outcome<std::string> normalize_manifest_guest_payload_destination(std::string_view destination) {
  if (destination.empty() || destination.size() > kMaxPayloadDestinationBytes ||
      std::any_of(destination.begin(), destination.end(), [](char c) {
        // Where char is signed, bytes above 127 are negative and would slip past the comparison
        // without the cast.
        return static_cast<unsigned char>(c) > 127 || c == '\0' || c == ':' || c == '\\';
      }))
    return std::unexpected("manifest guest payload_destination is unsafe");
  std::string_view rest;
  // Only the part after the prefix is checked further. A lone "~" has no valid prefix, while "~/"
  // and "/" leave nothing behind and are refused as not normalized.
  if (destination.starts_with("~/")) rest = destination.substr(2);
  else if (destination.starts_with("/")) rest = destination.substr(1);
  else return std::unexpected("manifest guest payload_destination must be a normalized absolute or ~/ path");
  const auto not_normalized = [] { return std::unexpected(std::string("manifest guest payload_destination is not normalized")); };
  if (rest.empty()) return not_normalized();
  if (!std::all_of(rest.begin(), rest.end(), [](char c) {
        return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
      }))
    return not_normalized();
  // The character check lets dots and slashes through, so "a/../b" gets this far and has to be
  // judged by its components.
  if (!vorn_base::plain_path_components(rest)) return not_normalized();
  return std::string(destination);
}

Outcome<std::optional<vorn_setup::SetupMacosGuest>> derive_manifest_macos_guest(const Stack& stack,
                                                                                const GuestHostCapability& host) {
  // 1.-2.
  if (!stack.kind && !stack.guest) return std::optional<vorn_setup::SetupMacosGuest>{};
  // An absent kind compares unequal to the expected one, so a guest without a kind is refused just
  // like a kind without a guest.
  if (stack.kind != kMacosGuestKind || !stack.guest)
    return std::unexpected("selected manifest stack uses an unsupported runtime field");
  const auto& guest = *stack.guest;
  // 3.-4.
  if (!stack.image || !valid_manifest_macos_guest_image(*stack.image)) return std::unexpected(guest_image_message());
  // Reached only when a valid image is also declared, so this refuses a stack that names both.
  if (stack.dockerfile) return std::unexpected("macOS guest stack must use an immutable guest image, not Dockerfile build");
  // 5.-7.
  if (guest.ssh_host != "127.0.0.1")
    return std::unexpected("macOS guest SSH transport is fixed to 127.0.0.1; guest.ssh_host must be 127.0.0.1");
  if (!valid_manifest_guest_ssh_user(guest.ssh_user))
    return std::unexpected("macOS guest ssh_user is unsafe for the typed SSH transport");
  if (auto storage = validate_manifest_macos_guest_storage(stack.volumes); !storage)
    return std::unexpected(std::move(storage.error()));
  // 8.-9.
  // They become environment values of the guest container.
  if (!vorn_setup::valid_guest_env_value(guest.version) || !vorn_setup::valid_guest_env_value(guest.ram_size) ||
      !vorn_setup::valid_guest_env_value(guest.disk_size))
    return std::unexpected("macOS guest sizing fields are unsafe");
  // Comes after the image, transport, storage and sizing checks, so mistakes there are reported
  // even on a host that cannot run a guest.
  if (host.os != "linux" || !host.kvm || !host.tun)
    return std::unexpected("macOS guest requires a Linux host with /dev/kvm and /dev/net/tun available to the Vorn daemon");
  // 10.-12.
  const std::uint64_t cpu_cores = guest.cpu_cores.value_or(1);
  // An absent count has become 1 by now. These limits must precede the casts below: 65535 fits,
  // but 65536 would silently turn into 0.
  if (cpu_cores > kMaxNative) return std::unexpected("macOS guest cpu_cores exceeds native limit");
  if (guest.ssh_port > kMaxNative) return std::unexpected("macOS guest ssh port is invalid");
  if (guest.web_port > kMaxNative) return std::unexpected("macOS guest web port is invalid");
  // 13.
  vorn_setup::SetupMacosGuest out;
  out.version = guest.version;
  out.ram_size = guest.ram_size;
  out.disk_size = guest.disk_size;
  out.ssh_port = static_cast<std::uint16_t>(guest.ssh_port);
  out.web_port = static_cast<std::uint16_t>(guest.web_port);
  out.cpu_cores = static_cast<std::uint16_t>(cpu_cores);
  return std::optional<vorn_setup::SetupMacosGuest>(std::move(out));
}

}  // namespace vorn_manifest
