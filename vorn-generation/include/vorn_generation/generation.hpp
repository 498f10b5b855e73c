#pragma once
// Generation digests of a manifest stack: a SHA-256 that changes exactly when
// what the stack would run changes: its declaration, the bytes of its build
// context that its Dockerfile reads, and the pinned digests of the outside
// images it starts from. The content digest covers the first two; the final
// generation adds the resolved images once they are proven to be exactly the
// ones the stack names, each once and each pinned.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/hash.hpp"
#include "vorn_core/manifest.hpp"
#include "vorn_generation/collector.hpp"
#include "vorn_generation/dockerfile.hpp"

namespace vorn_generation {

using collector::CollectorError;
using collector::ContextLimits;
using collector::ContextObservation;
using dockerfile::ContextEntry;
using dockerfile::ExternalImageIdentity;

class [[nodiscard]] StackGenerationError {
 public:
  enum class Kind : std::uint8_t {
    Collector,
    BadContextPath,
    DuplicateContextPath,
    UndigestedImage,
    InvalidDigest,
    DuplicateImage,
    MissingImage,
    UnexpectedImage,
    Analysis,
    ContextRootMismatch,
    TaskFailed,
  };
  // The error of a collection or a Dockerfile analysis, kept whole.
  static StackGenerationError collector(CollectorError e);
  static StackGenerationError analysis(dockerfile::DockerfileError e);
  // Any other kind, with its subject (a path, an image reference) and detail.
  static StackGenerationError of(Kind kind, std::string a = {}, std::optional<std::string> b = std::nullopt);
  Kind kind() const { return kind_; }
  const std::string& subject() const { return a_; }
  const std::optional<std::string>& detail() const { return b_; }
  // The display text of the kind with its subject and detail. Never fails.
  std::string message() const;

 private:
  StackGenerationError(Kind kind, std::string a, std::optional<std::string> b) : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::optional<std::string> b_;
  std::shared_ptr<const CollectorError> collector_;
  std::shared_ptr<const dockerfile::DockerfileError> analysis_;
};

template <class T>
using GenResult = std::expected<T, StackGenerationError>;

// One framed field: its length as 8 big-endian bytes, then its bytes.
void field(hosket_api::hash::Sha256Hasher& state, std::string_view bytes);
// A count: 8 big-endian bytes with no length before them.
void count(hosket_api::hash::Sha256Hasher& state, std::uint64_t value);

// The "sha256:" digest of the stack's declaration and the observed context
// entries; BadContextPath or DuplicateContextPath for an entry it cannot hash.
[[nodiscard]] GenResult<std::string> content_digest(const vorn_core::manifest::Stack& stack,
                                                    const ContextObservation& observation);
// The images sorted, each once, each with a valid digest; DuplicateImage,
// MissingImage, UndigestedImage or InvalidDigest otherwise.
[[nodiscard]] GenResult<std::vector<ExternalImageIdentity>> canonical_images(std::vector<ExternalImageIdentity> images);
// The resolved images in canonical order when they are exactly the expected
// ones; MissingImage, UnexpectedImage or a `canonical_images` error otherwise.
[[nodiscard]] GenResult<std::vector<ExternalImageIdentity>> validate_resolved_images(
    std::vector<ExternalImageIdentity> expected, std::vector<ExternalImageIdentity> resolved);
// The generation over a content digest and the proven resolved images;
// InvalidDigest for a malformed content digest, else as
// `validate_resolved_images`.
[[nodiscard]] GenResult<std::string> final_generation(std::string_view content,
                                                      std::vector<ExternalImageIdentity> expected,
                                                      std::vector<ExternalImageIdentity> resolved);
// The generation of a stack from an observation already made: the images its
// Dockerfile (or image) names must be exactly the resolved ones; Analysis when
// the Dockerfile cannot be read, else as `content_digest` and
// `final_generation`.
[[nodiscard]] GenResult<std::string> stack_generation_from_context(const vorn_core::manifest::Manifest& manifest,
                                                                   const vorn_core::manifest::Stack& stack,
                                                                   const ContextObservation& observation,
                                                                   std::vector<ExternalImageIdentity> resolved);
// Blocking: collects the context first, which must be the manifest's own
// root (ContextRootMismatch); collection failures are Collector.
[[nodiscard]] GenResult<std::string> stack_generation(const vorn_core::manifest::Manifest& manifest,
                                                      const vorn_core::manifest::Stack& stack,
                                                      const std::filesystem::path& context,
                                                      const ContextLimits& limits,
                                                      std::vector<ExternalImageIdentity> resolved);
// `stack_generation` on the blocking pool; TaskFailed when that task fails.
hosket_api::async_engine::Async<GenResult<std::string>> stack_generation_async(
    vorn_core::manifest::Manifest manifest, vorn_core::manifest::Stack stack, std::filesystem::path context,
    ContextLimits limits, std::vector<ExternalImageIdentity> resolved);

// "sha256:" and 64 hexadecimal digits of either case.
bool valid_digest_text(std::string_view text);

}  // namespace vorn_generation
