#include "hosket_api/hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <blake3.h>
#include <openssl/evp.h>

namespace hosket_api::hash {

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

template <class D>
const EVP_MD* evp_digest();
template <>
const EVP_MD* evp_digest<Sha256Digest>() {
  return EVP_sha256();
}
template <>
const EVP_MD* evp_digest<Sha1Digest>() {
  return EVP_sha1();
}

}  // namespace

template <class D>
struct Hasher<D>::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { EVP_DigestInit_ex(ctx, evp_digest<D>(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

template <class D>
Hasher<D>::Hasher() : state_(std::make_unique<State>()) {}
template <class D>
Hasher<D>::~Hasher() = default;
template <class D>
Hasher<D>::Hasher(Hasher&&) noexcept = default;
template <class D>
Hasher<D>& Hasher<D>::operator=(Hasher&&) noexcept = default;

template <class D>
void Hasher<D>::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}
template <class D>
void Hasher<D>::update(std::string_view data) {
  update(as_bytes(data));
}

template <class D>
D Hasher<D>::finalize() && {
  std::array<std::uint8_t, D::kBytes> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  state_.reset();
  return D(out);
}

template class Hasher<Sha256Digest>;
template class Hasher<Sha1Digest>;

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
    remaining -= static_cast<std::uint64_t>(n);
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace hosket_api::hash
