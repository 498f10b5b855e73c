#pragma once
// The build context a job sends through its Docker proxy, checked before
// the engine sees any of it: the classic builder fetches the source of an
// ADD that names a URL itself, from the engine's own network namespace (the
// host's loopback included), so a build whose Dockerfile has one is refused.
// A download in a RUN step runs in the build container's network and is not
// affected. The context is spooled to an unnamed temporary file (the engine
// reads none of it before its Dockerfile is known to be fine), read as the
// tar stream it is, and then sent on whole.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_base/io_error.hpp"
#include "vorn_service/docker_proxy_framing.hpp"

namespace vorn_service::docker_proxy {

using vorn_base::IoError;

// The largest build context spooled, and the largest Dockerfile read.
inline constexpr std::uint64_t kMaxBuildContextBytes = 4ull << 30;
inline constexpr std::size_t kMaxDockerfileBytes = 1 << 20;

// A build context read whole from the job, in an unnamed temporary file
// (gone when this closes it).
class SpooledContext {
 public:
  SpooledContext(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~SpooledContext();
  SpooledContext(const SpooledContext&) = delete;
  SpooledContext& operator=(const SpooledContext&) = delete;
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  void set_size(std::uint64_t size) { size_ = size; }
  // Sends the whole context to `out`.
  [[nodiscard]] std::expected<void, IoError> send(int out) const;

 private:
  int fd_;
  std::uint64_t size_;
};

// Reads the body of `head` (Content-Length or chunked) into a temporary
// file; past kMaxBuildContextBytes it fails with PermissionDenied and the
// text "build context larger than ..." (the rest of the body unread).
[[nodiscard]] std::expected<std::unique_ptr<SpooledContext>, IoError> spool_context(BufferedReader& in,
                                                                                    const Head& head);

// Why a Dockerfile's text may not be built through the proxy: an ADD (also
// under ONBUILD) whose source is a URL, or one whose source holds a
// variable (which could expand to one).
std::optional<std::string> dockerfile_refusal(std::string_view text);

// Why the build context in `fd` (an uncompressed tar of `size` bytes, read
// from its start) may not be built with the Dockerfile at `dockerfile` (the
// build's "dockerfile" setting; empty for the default): a compressed
// context, a tar it cannot read, a Dockerfile that is missing, a link or too
// large, or one that dockerfile_refusal refuses.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> context_refusal(int fd, std::uint64_t size,
                                                                                  std::string_view dockerfile);

}  // namespace vorn_service::docker_proxy
