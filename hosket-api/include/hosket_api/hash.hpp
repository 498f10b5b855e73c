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

// Lowercase hexadecimal of any bytes, high nibble first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// A digest of N bytes. `Algorithm` only tells the digests of different
// algorithms apart as types, so that one is never taken for another.
template <std::size_t N, class Algorithm>
class Digest {
 public:
  static constexpr std::size_t kBytes = N;
  // The digest of these bytes, taken as they are.
  explicit Digest(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  // The raw digest.
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  // 2 * N lowercase hexadecimal characters.
  std::string to_hex() const { return to_lower_hex(bytes_); }
  bool operator==(const Digest&) const = default;

 private:
  std::array<std::uint8_t, N> bytes_;
};

struct Sha256Algorithm;
struct Blake3Algorithm;
struct Sha1Algorithm;
using Sha256Digest = Digest<32, Sha256Algorithm>;
using Blake3Digest = Digest<32, Blake3Algorithm>;
using Sha1Digest = Digest<20, Sha1Algorithm>;

// The SHA-256 of the bytes (a text's bytes as they are).
Sha256Digest sha256_bytes(std::span<const std::uint8_t> data);
Sha256Digest sha256_bytes(std::string_view data);
// The BLAKE3 digest of the bytes, 32 bytes long.
Blake3Digest blake3_bytes(std::span<const std::uint8_t> data);
Blake3Digest blake3_bytes(std::string_view data);

// Incremental hashing to a digest of type D (SHA-256 or SHA-1); finalize
// consumes the running state.
template <class D>
class Hasher {
 public:
  // A hasher that has seen nothing.
  Hasher();
  ~Hasher();
  // A moved-from hasher may only be destroyed or assigned to.
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  // Feeds more bytes; never fails.
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything fed; the hasher is spent.
  D finalize() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

extern template class Hasher<Sha256Digest>;
extern template class Hasher<Sha1Digest>;
using Sha256Hasher = Hasher<Sha256Digest>;
using Sha1Hasher = Hasher<Sha1Digest>;

// The SHA-256 of a whole open file, read in 64 KiB pieces. The descriptor is
// owned and closed on every path. A file longer than `ceiling` bytes fails with
// invalid-data "SHA-256 input exceeds byte limit"; nothing past ceiling + 1
// bytes is read.
[[nodiscard]] std::expected<Sha256Digest, IoError> sha256_reader(int owned_fd, std::uint64_t ceiling);

}  // namespace hosket_api::hash
