#pragma once
// The local-socket endpoint where the daemon and its clients meet: the value
// that names the socket, the owner-only listener, one connection, the
// staleness probe, the peer's user id, and the directories that are made
// private to the effective user.
//
// Every descriptor is opened close-on-exec; writes never raise SIGPIPE.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_base/io_error.hpp"

namespace hosket_api::platform::ipc {

using vorn_base::IoError;
using vorn_base::IoErrorKind;

// Longest socket path the endpoint rule hands out (the portable limit: a
// 104-byte address with its terminating NUL).
inline constexpr std::size_t kMaxEndpointPathBytes = 103;
// Longest path this system's socket address can hold (108 bytes with NUL).
inline constexpr std::size_t kSocketAddressPathBytes = 107;
// Connections the listener's kernel queue holds before connects must wait.
inline constexpr int kListenBacklog = 128;

// A path usable as a socket name: no NUL byte and short enough for the
// socket address. Otherwise invalid-input ("filesystem paths cannot contain
// interior nuls" for a NUL byte).
[[nodiscard]] std::expected<std::string_view, IoError> name(std::string_view address);

// The address of the daemon socket: a filesystem path.
struct Endpoint {
  std::string address;

  // lstat of the address: true when anything (even a dangling link) is
  // there, false on not-found, any other error as it is.
  [[nodiscard]] std::expected<bool, IoError> target_exists() const;
  // unlink of the address; a missing file is success.
  [[nodiscard]] std::expected<void, IoError> retire() const;
  // True when a path exists but nothing listens behind it. Never waits: a
  // listener whose queue is full counts as live. Never fails (a bad address
  // answers false).
  bool is_stale() const;

  bool operator==(const Endpoint&) const = default;
};

// The daemon's two candidate addresses; only the path can be used here.
struct EndpointAddressCandidates {
  std::optional<std::string> name_candidate;
  std::optional<std::filesystem::path> path_candidate;

  // The path candidate as text, each invalid UTF-8 sequence replaced by
  // U+FFFD; nothing without a path candidate.
  std::optional<std::string> select() &&;
};

// An owned copy of the given bytes, unchanged.
std::vector<std::uint8_t> endpoint_scope_bytes(std::span<const std::uint8_t> bytes);

// The effective user id in decimal digits.
std::string current_user_id();

// Checks the socket path's parent: creates it (one level, mode 0700) when
// missing, then requires a real directory (not a link), owned by the
// effective user, with permission bits exactly 0700. A refusal names the
// directory, its owner or mode, and what to do; the directory is not touched.
[[nodiscard]] std::expected<void, IoError> prepare_owner_private_parent(const std::filesystem::path& path);

// The file-system layer's ensure_owner_private_directory: missing
// directories made 0700, a shared or foreign one refused unchanged.
[[nodiscard]] std::expected<void, IoError> ensure_owner_private_directory(const std::filesystem::path& path);

// True when the path (links followed) has no group or other permission bit.
[[nodiscard]] std::expected<bool, IoError> owner_private_directory(const std::filesystem::path& path);

// One connected local stream socket; dropping it closes the connection. Used
// by one task at a time; its operations have no time limit of their own, so
// callers wrap them in async_engine::timeout or timeout_at.
class AsyncStream {
 public:
  // Takes over the connection; assigning over a stream closes its own.
  AsyncStream(AsyncStream&&) noexcept;
  AsyncStream& operator=(AsyncStream&&) noexcept;
  ~AsyncStream();

  // Connects to the endpoint: invalid-input before any socket is made when
  // the address is not a socket name; the operating system's error when the
  // connect fails at once (not-found, connection-refused, permission-denied).
  static async_engine::Async<std::expected<AsyncStream, IoError>> connect(const Endpoint& endpoint);
  // Reads what is available, up to the buffer's size; 0 when the peer closed.
  async_engine::Async<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buffer);
  // Writes every byte or fails.
  async_engine::Async<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes);
  // Reads what is there now, without waiting: the count (0 when the peer
  // closed), or none when nothing has arrived yet. Not while a read waits.
  [[nodiscard]] std::expected<std::optional<std::size_t>, IoError> try_read(std::span<std::uint8_t> buffer);
  // Writes what fits now, without waiting: the count, 0 when nothing fits.
  // Not while a write waits.
  [[nodiscard]] std::expected<std::size_t, IoError> try_write(std::span<const std::uint8_t> bytes);
  // The peer's effective user id (from its credentials at connect time) in
  // decimal digits.
  [[nodiscard]] std::expected<std::string, IoError> peer_identity() const;
  // The peer's effective user id as a number.
  [[nodiscard]] std::expected<uid_t, IoError> peer_uid() const;

  struct Impl;

 private:
  friend class AsyncListener;
  explicit AsyncStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listening local socket bound to a path; it owns the socket file and
// removes it when dropped (only while the file is still the one it bound).
class AsyncListener {
 public:
  // Takes over the socket and its file; assigning over a listener drops its
  // own as dropping it does.
  AsyncListener(AsyncListener&&) noexcept;
  AsyncListener& operator=(AsyncListener&&) noexcept;
  ~AsyncListener();

  // Binds owner-only, in this order: prepare_owner_private_parent, the
  // socket name check (invalid-input), bind and listen (address-in-use when
  // a file exists at the path, which is left untouched), chmod 0600 (on
  // failure the socket file is removed and the error returned). Must be
  // called inside a runtime.
  [[nodiscard]] static std::expected<AsyncListener, IoError> bind_owner_only(const std::filesystem::path& path);
  // Waits for the next connection.
  async_engine::Async<std::expected<AsyncStream, IoError>> accept();
  // The bound path.
  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit AsyncListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hosket_api::platform::ipc
