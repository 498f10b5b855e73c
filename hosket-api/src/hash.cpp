/*
 * Computes SHA-256, SHA-1 and BLAKE3 digests and writes bytes as hex. One Hasher template serves
 * both SHA digests: ShaFunctions selects the OpenSSL context and calls by digest type, and State
 * holds that context behind a pointer. A hasher takes any number of updates and then one finalize,
 * which uses it up. The SHA-256 helpers run on this hasher, while BLAKE3 calls its own library
 * directly.
 */
#include "hosket_api/hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <blake3.h>
// The digest functions of OpenSSL's own SHA code, not the EVP layer: the same
// block functions, without the algorithm providers, their configuration file
// and their tables, which EVP would bring into every program that hashes
// (two megabytes of code, and a long-running daemon keeps what it touched).
// OpenSSL 3 marks these functions deprecated in favour of EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace hosket_api::hash {

// Each byte gives two digits, high half first, with leading zeros kept: 0x05 becomes "05" and 0xaf
// becomes "af".
std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Makes a view, not a copy, so the text must outlive the span.
static std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Sha256Digest sha256_bytes(std::span<const std::uint8_t> data) {
  Sha256Hasher h;
  h.update(data);
  return std::move(h).finalize();
}
Sha256Digest sha256_bytes(std::string_view data) { return sha256_bytes(as_bytes(data)); }

Blake3Digest blake3_bytes(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return Blake3Digest(out);
}
Blake3Digest blake3_bytes(std::string_view data) { return blake3_bytes(as_bytes(data)); }

namespace {

// The context and functions of each digest.
template <class D>
struct ShaFunctions;
template <>
struct ShaFunctions<Sha256Digest> {
  using Context = SHA256_CTX;
  static void init(Context& c) { SHA256_Init(&c); }
  static void update(Context& c, const void* data, std::size_t n) { SHA256_Update(&c, data, n); }
  // OpenSSL wants the output first; the wrappers all take the context first.
  static void finish(Context& c, unsigned char* out) { SHA256_Final(out, &c); }
};
template <>
struct ShaFunctions<Sha1Digest> {
  using Context = SHA_CTX;
  static void init(Context& c) { SHA1_Init(&c); }
  static void update(Context& c, const void* data, std::size_t n) { SHA1_Update(&c, data, n); }
  static void finish(Context& c, unsigned char* out) { SHA1_Final(out, &c); }
};

}  // namespace

template <class D>
struct Hasher<D>::State {
  typename ShaFunctions<D>::Context ctx{};
  State() { ShaFunctions<D>::init(ctx); }
};

template <class D>
Hasher<D>::Hasher() : state_(std::make_unique<State>()) {}
// Defaulted here because unique_ptr needs the complete State to delete it.
template <class D>
Hasher<D>::~Hasher() = default;
// A moved-from hasher has no state, so it may only be destroyed or assigned to; update or finalize
// would dereference null.
template <class D>
Hasher<D>::Hasher(Hasher&&) noexcept = default;
template <class D>
Hasher<D>& Hasher<D>::operator=(Hasher&&) noexcept = default;

template <class D>
void Hasher<D>::update(std::span<const std::uint8_t> data) {
  ShaFunctions<D>::update(state_->ctx, data.data(), data.size());
}
template <class D>
void Hasher<D>::update(std::string_view data) {
  update(as_bytes(data));
}

template <class D>
D Hasher<D>::finalize() && {
  // The finish call writes a fixed length, 32 bytes for SHA-256 and 20 for SHA-1, so kBytes must
  // match it.
  std::array<std::uint8_t, D::kBytes> out{};
  ShaFunctions<D>::finish(state_->ctx, out.data());
  state_.reset();
  return D(out);
}

// The templates are defined in this source file, so a new digest type needs its own line here to
// link elsewhere.
template class Hasher<Sha256Digest>;
template class Hasher<Sha1Digest>;

// Takes over the descriptor and closes it on every path. The ceiling is inclusive: input of
// exactly that many bytes is accepted.
std::expected<Sha256Digest, IoError> sha256_reader(int owned_fd, std::uint64_t ceiling) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{owned_fd};
  constexpr std::size_t kBuffer = 65536;
  std::vector<std::uint8_t> buf(kBuffer);
  Sha256Hasher hasher;
  std::uint64_t remaining = ceiling;
  for (;;) {
    // Asks for one byte more than allowed, to tell an exact fit from an overrun. With 10 bytes
    // left it asks for 11; after reading 10 it asks for 1, and end of file then means success. At
    // the maximum, adding one would wrap to 0, and a read of 0 bytes would look like end of file.
    const std::uint64_t want64 =
        remaining == std::numeric_limits<std::uint64_t>::max() ? remaining : remaining + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(want64, kBuffer));
    const ssize_t n = ::read(owned_fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::move(hasher).finalize();
    if (static_cast<std::uint64_t>(n) > remaining) {
      return std::unexpected(
          IoError::custom(vorn_base::IoErrorKind::InvalidData, "SHA-256 input exceeds byte limit"));
    }
    // Cannot wrap below zero, since a larger `n` has already returned.
    remaining -= static_cast<std::uint64_t>(n);
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace hosket_api::hash
