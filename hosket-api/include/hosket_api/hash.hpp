#pragma once
// SHA-256 and BLAKE3 digests, each a 32-byte value that renders as 64
// lowercase hexadecimal characters; and SHA-1, only to name objects the way
// git does (never for anything that must resist a forger).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vorn_base/io_error.hpp"

namespace hosket_api::hash {

using vorn_base::IoError;

class Sha256Digest {
 public:
  // The digest of these bytes, taken as they are.
  explicit Sha256Digest(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  // The raw digest.
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // 64 lowercase hexadecimal characters.
  std::string to_hex() const;
  bool operator==(const Sha256Digest&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_;
};

class Blake3Digest {
 public:
  // The digest of these bytes, taken as they are.
  explicit Blake3Digest(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  // The raw digest.
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // 64 lowercase hexadecimal characters.
  std::string to_hex() const;
  bool operator==(const Blake3Digest&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_;
};

class Sha1Digest {
 public:
  // The digest of these bytes, taken as they are.
  explicit Sha1Digest(const std::array<std::uint8_t, 20>& bytes) : bytes_(bytes) {}
  // The raw digest.
  const std::array<std::uint8_t, 20>& bytes() const { return bytes_; }
  // 40 lowercase hexadecimal characters.
  std::string to_hex() const;
  bool operator==(const Sha1Digest&) const = default;

 private:
  std::array<std::uint8_t, 20> bytes_;
};

// Lowercase hexadecimal of any bytes, high nibble first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// The SHA-256 of the bytes (a text's bytes as they are).
Sha256Digest sha256_bytes(std::span<const std::uint8_t> data);
Sha256Digest sha256_bytes(std::string_view data);
// The BLAKE3 digest of the bytes, 32 bytes long.
Blake3Digest blake3_bytes(std::span<const std::uint8_t> data);
Blake3Digest blake3_bytes(std::string_view data);

// Incremental SHA-256; finalize consumes the running state.
class Sha256Hasher {
 public:
  // A hasher that has seen nothing.
  Sha256Hasher();
  ~Sha256Hasher();
  // A moved-from hasher may only be destroyed or assigned to.
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  // Feeds more bytes; never fails.
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything fed; the hasher is spent.
  Sha256Digest finalize() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Incremental SHA-1; finalize consumes the running state.
class Sha1Hasher {
 public:
  // A hasher that has seen nothing.
  Sha1Hasher();
  ~Sha1Hasher();
  // A moved-from hasher may only be destroyed or assigned to.
  Sha1Hasher(Sha1Hasher&&) noexcept;
  Sha1Hasher& operator=(Sha1Hasher&&) noexcept;
  // Feeds more bytes; never fails.
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything fed; the hasher is spent.
  Sha1Digest finalize() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of a whole open file, read in 64 KiB pieces. The descriptor is
// owned and closed on every path. A file longer than `ceiling` bytes fails with
// invalid-data "SHA-256 input exceeds byte limit"; nothing past ceiling + 1
// bytes is read.
[[nodiscard]] std::expected<Sha256Digest, IoError> sha256_reader(int owned_fd, std::uint64_t ceiling);

}  // namespace hosket_api::hash
