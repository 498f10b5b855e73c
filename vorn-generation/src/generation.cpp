/*
 * Computes a SHA-256 fingerprint for a stack from its settings, its build context and the digests
 * of its external images. content_digest covers settings and context; final_generation then hashes
 * that result with the image list, after checking that the resolved images match the expected ones
 * exactly. stack_generation adds the file system side by comparing roots and collecting the
 * context, and stack_generation_async runs it on a blocking task. Inputs whose order carries no
 * meaning are sorted before hashing. The order of the hashed fields is part of the format:
 * changing it changes the resulting digests.
 */
#include "vorn_generation/generation.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <fmt/format.h>
#include <set>
#include <tuple>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/text.hpp"

namespace vorn_generation {

namespace ae = hosket_api::async_engine;
namespace hash = hosket_api::hash;
using Kind = StackGenerationError::Kind;
using vorn_core::manifest::Stack;

// The message is taken while e is still intact, and only then is e moved into shared storage.
// Copies of the returned error share that one immutable cause.
StackGenerationError StackGenerationError::collector(CollectorError e) {
  StackGenerationError out(Kind::Collector, e.message(), std::nullopt);
  out.collector_ = std::make_shared<const CollectorError>(std::move(e));
  return out;
}

StackGenerationError StackGenerationError::analysis(dockerfile::DockerfileError e) {
  StackGenerationError out(Kind::Analysis, e.message(), std::nullopt);
  out.analysis_ = std::make_shared<const dockerfile::DockerfileError>(std::move(e));
  return out;
}

StackGenerationError StackGenerationError::of(Kind kind, std::string a, std::optional<std::string> b) {
  return StackGenerationError(kind, std::move(a), std::move(b));
}

// The meaning of b_ depends on the kind: for image errors it is the platform, shown in brackets
// when present, while for InvalidDigest it is the rejected digest.
std::string StackGenerationError::message() const {
  const std::string platform = b_ ? fmt::format(" ({})", *b_) : std::string();
  switch (kind_) {
    case Kind::Collector: return fmt::format("stack generation: {}", a_);
    case Kind::BadContextPath: return fmt::format("stack generation: bad context path {}", a_);
    case Kind::DuplicateContextPath: return fmt::format("stack generation: context path {} repeats", a_);
    case Kind::UndigestedImage: return fmt::format("stack generation: image {}{} has no digest", a_, platform);
    case Kind::InvalidDigest: return fmt::format("stack generation: {} has an invalid digest {}", a_, b_.value_or(""));
    case Kind::DuplicateImage: return fmt::format("stack generation: image {}{} is resolved twice", a_, platform);
    case Kind::MissingImage: return fmt::format("stack generation: image {}{} is not resolved", a_, platform);
    case Kind::UnexpectedImage: return fmt::format("stack generation: image {}{} is not named by the stack", a_, platform);
    case Kind::Analysis: return fmt::format("stack generation: {}", a_);
    case Kind::ContextRootMismatch: return "stack generation: context directory is not the manifest's workspace";
    case Kind::TaskFailed: return fmt::format("stack generation task failed: {}", a_);
  }
  return a_;
}

// The length goes in front of the bytes so that field boundaries affect the hash. Without it, "ab"
// then "c" would hash the same as "a" then "bc".
void field(hash::Sha256Hasher& state, std::string_view bytes) {
  count(state, bytes.size());
  state.update(bytes);
}

// Writes eight bytes, most significant first, so the hash does not depend on the byte order of the
// machine. For example, 258 ends in the bytes 1 and 2, after six zeros.
void count(hash::Sha256Hasher& state, std::uint64_t value) {
  std::array<std::uint8_t, 8> be{};
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  state.update(std::span<const std::uint8_t>(be));
}

// The prefix takes 7 characters and a SHA-256 value 64 hex digits, which makes 71. Both letter
// cases are accepted.
bool valid_digest_text(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  return std::all_of(text.begin() + 7, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

namespace {

// Takes the hasher as an rvalue because finalizing uses it up; it must not be updated afterwards.
std::string digest_text(hash::Sha256Hasher&& state) { return "sha256:" + std::move(state).finalize().to_hex(); }

// An absent value and an empty one give the same text, and so the same hash input. The result
// refers either to the argument or to a static string, so the argument must outlive its use.
const std::string& opt(const std::optional<std::string>& value) {
  static const std::string empty;
  return value ? *value : empty;
}

// Accepts only relative paths without backslashes; the shared component check decides on the rest.
bool safe_context_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  return vorn_base::plain_path_components(path);
}

bool blank(std::string_view s) { return dockerfile::trim(s).empty(); }

// Orders by reference, then by platform, with an absent platform before any present one. The
// digest plays no part, which lets an expected image without a digest find its resolved
// counterpart. Sorting and binary searches must both use this order.
bool image_less(const ExternalImageIdentity& a, const ExternalImageIdentity& b) {
  if (a.reference != b.reference) return a.reference < b.reference;
  if (a.platform.has_value() != b.platform.has_value()) return !a.platform.has_value();
  return a.platform && *a.platform < *b.platform;
}

// Must agree with image_less on what is equal, because duplicates are found by comparing
// neighbours after sorting.
bool same_image(const ExternalImageIdentity& a, const ExternalImageIdentity& b) {
  return a.reference == b.reference && a.platform == b.platform;
}

}  // namespace

// Hashes a version tag, the stack's settings and then one record per context entry. Counts stand
// before the lists of settings, so an item cannot pass from one list to the next unnoticed. A bad
// or repeated context path ends the work with an error and no digest.
GenResult<std::string> content_digest(const Stack& stack, const ContextObservation& observation) {
  hash::Sha256Hasher h;
  field(h, "vorn-generation-content-v1");
  field(h, "stack-v1");
  field(h, stack.name);
  field(h, opt(stack.dockerfile));
  field(h, opt(stack.image));
  field(h, opt(stack.family));

  // A copy is sorted, so the order in the manifest does not matter. The sort is stable, so volumes
  // that share a name keep their given order.
  auto volumes = stack.volumes;
  std::stable_sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  field(h, "volumes");
  count(h, volumes.size());
  for (const auto& v : volumes) {
    field(h, v.name);
    field(h, vorn_core::manifest::scope_name(v.scope));
    field(h, v.mount_at());
    field(h, vorn_core::manifest::retention_name(v.retention));
  }

  // All four fields take part in the comparison, so mounts that tie are identical and their order
  // cannot change the hash.
  auto mounts = stack.mounts;
  std::stable_sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.source, a.destination, a.readonly) < std::tie(b.name, b.source, b.destination, b.readonly);
  });
  field(h, "mounts");
  count(h, mounts.size());
  for (const auto& m : mounts) {
    field(h, m.name);
    field(h, m.source);
    field(h, m.destination);
    field(h, m.readonly ? "1" : "0");
  }

  std::vector<std::string> tmpfs;
  for (const auto& t : stack.tmpfs) tmpfs.push_back(t.spec);
  std::sort(tmpfs.begin(), tmpfs.end());
  field(h, "tmpfs");
  count(h, tmpfs.size());
  for (const auto& t : tmpfs) field(h, t);

  field(h, "env");
  count(h, stack.env.size());
  for (const auto& [name, value] : stack.env) {
    field(h, name);
    field(h, value);
  }

  field(h, opt(stack.kind));
  field(h, stack.acknowledge_macos_license ? "1" : "0");
  // The tag separates a stack without a guest from one whose guest fields are all empty.
  if (!stack.guest) {
    field(h, "guest-absent");
  } else {
    const auto& g = *stack.guest;
    field(h, "guest-present");
    field(h, std::to_string(g.ssh_port));
    field(h, g.ssh_user);
    field(h, g.ssh_host);
    field(h, std::to_string(g.web_port));
    field(h, std::to_string(g.ready_timeout));
    field(h, std::to_string(g.ready_poll_interval));
    field(h, g.version);
    field(h, g.ram_size);
    field(h, g.disk_size);
    // An unset core count is hashed as an empty string, which no number produces, so it differs
    // from an explicit 0.
    field(h, g.cpu_cores ? std::to_string(*g.cpu_cores) : std::string());
    field(h, opt(g.payload));
    field(h, g.payload_destination);
  }

  // Sorting pointers avoids copying file contents. They point into observation, which stays
  // unchanged throughout.
  std::vector<const ContextEntry*> entries;
  entries.reserve(observation.entries.size());
  for (const auto& e : observation.entries) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
  // Each context record starts with this marker. It holds zero bytes at both ends, so it is given
  // to the hasher with an explicit size; read as a C string it would be empty.
  static constexpr char kMarker[13] = {0, 'p', 'a', 't', 'h', '-', 'r', 'e', 'c', 'o', 'r', 'd', 0};
  const std::string* previous = nullptr;
  for (const auto* e : entries) {
    if (!safe_context_path(e->path)) return std::unexpected(StackGenerationError::of(Kind::BadContextPath, e->path));
    // After sorting, equal paths are neighbours, so looking at the previous entry finds every
    // repeat, even when the kinds differ.
    if (previous != nullptr && *previous == e->path)
      return std::unexpected(StackGenerationError::of(Kind::DuplicateContextPath, e->path));
    previous = &e->path;
    h.update(std::string_view(kMarker, sizeof kMarker));
    switch (e->kind) {
      case ContextEntry::Kind::Link:
        field(h, "link");
        field(h, e->path);
        field(h, e->target);
        break;
      case ContextEntry::Kind::Dir:
        field(h, "dir");
        field(h, e->path);
        // The empty field gives a directory the same three-field shape as links and files.
        field(h, "");
        break;
      case ContextEntry::Kind::File:
        // The executable bit is part of the tag, so changing it alone changes the digest even when
        // the content stays the same.
        field(h, e->executable ? "file+x" : "file");
        field(h, e->path);
        field(h, e->content);
        break;
    }
  }
  return digest_text(std::move(h));
}

// Returns the images sorted by image_less, with a well-formed digest on each. A repeated reference
// and platform is refused even if both digests agree. Duplicates are looked for first, so that
// error wins over a missing or malformed digest.
GenResult<std::vector<ExternalImageIdentity>> canonical_images(std::vector<ExternalImageIdentity> images) {
  std::stable_sort(images.begin(), images.end(), image_less);
  for (std::size_t i = 1; i < images.size(); ++i)
    if (same_image(images[i - 1], images[i]))
      return std::unexpected(StackGenerationError::of(Kind::DuplicateImage, images[i].reference, images[i].platform));
  for (const auto& image : images) {
    if (blank(image.reference))
      return std::unexpected(StackGenerationError::of(Kind::MissingImage, image.reference, image.platform));
    if (!image.digest)
      return std::unexpected(StackGenerationError::of(Kind::UndigestedImage, image.reference, image.platform));
    if (!valid_digest_text(*image.digest))
      return std::unexpected(StackGenerationError::of(Kind::InvalidDigest, image.reference, *image.digest));
  }
  return images;
}

// Checks that both lists name the same set of reference and platform pairs, and returns the
// resolved one in sorted order. Expected entries may lack a digest, as those from external_images
// do; resolved entries may not.
GenResult<std::vector<ExternalImageIdentity>> validate_resolved_images(std::vector<ExternalImageIdentity> expected,
                                                                       std::vector<ExternalImageIdentity> resolved) {
  std::stable_sort(expected.begin(), expected.end(), image_less);
  for (const auto& image : expected) {
    if (blank(image.reference))
      return std::unexpected(StackGenerationError::of(Kind::MissingImage, image.reference, image.platform));
    if (image.digest && !valid_digest_text(*image.digest))
      return std::unexpected(StackGenerationError::of(Kind::InvalidDigest, image.reference, *image.digest));
  }
  // A Dockerfile can name the same image several times, so repeats are merged here, whereas in the
  // resolved list they are an error. std::unique removes only neighbours and therefore relies on
  // the sort above.
  expected.erase(std::unique(expected.begin(), expected.end(), same_image), expected.end());
  auto canonical = canonical_images(std::move(resolved));
  if (!canonical) return canonical;
  // Searching in both directions is what makes the match exact: this loop finds images left
  // unresolved, and the next finds resolved ones the stack does not name. Both lists are already
  // sorted by image_less, as binary_search requires.
  for (const auto& want : expected) {
    if (!std::binary_search(canonical->begin(), canonical->end(), want, image_less))
      return std::unexpected(StackGenerationError::of(Kind::MissingImage, want.reference, want.platform));
  }
  for (const auto& got : *canonical) {
    if (!std::binary_search(expected.begin(), expected.end(), got, image_less))
      return std::unexpected(StackGenerationError::of(Kind::UnexpectedImage, got.reference, got.platform));
  }
  return canonical;
}

// Combines a content digest with the image digests. As the validated list is sorted, the order in
// which the caller passes resolved images does not affect the result. A malformed content digest
// is rejected before the images are looked at.
GenResult<std::string> final_generation(std::string_view content, std::vector<ExternalImageIdentity> expected,
                                        std::vector<ExternalImageIdentity> resolved) {
  if (!valid_digest_text(content))
    return std::unexpected(StackGenerationError::of(Kind::InvalidDigest, "content", std::string(content)));
  auto images = validate_resolved_images(std::move(expected), std::move(resolved));
  if (!images) return std::unexpected(images.error());
  hash::Sha256Hasher h;
  field(h, "vorn-generation-resolved-v1");
  field(h, content);
  for (const auto& image : *images) {
    field(h, image.reference);
    field(h, opt(image.platform));
    // Dereferencing is valid because canonical_images has refused entries without a digest.
    field(h, *image.digest);
  }
  return digest_text(std::move(h));
}

// Does the work on a context already collected, without touching the file system. The expected
// images come from the Dockerfile if the stack has one, and otherwise from its image setting. With
// neither, the expected list stays empty and any resolved image is reported as unexpected.
GenResult<std::string> stack_generation_from_context(const vorn_core::manifest::Manifest&, const Stack& stack,
                                                     const ContextObservation& observation,
                                                     std::vector<ExternalImageIdentity> resolved) {
  // This runs first, so an invalid or repeated context path is reported before any problem in the
  // Dockerfile.
  auto content = content_digest(stack, observation);
  if (!content) return content;
  std::vector<ExternalImageIdentity> expected;
  if (stack.dockerfile) {
    const ContextEntry* file = nullptr;
    // The path must equal the configured one exactly and the entry must be a regular file; a link
    // or directory of that name is passed over.
    for (const auto& e : observation.entries)
      if (e.kind == ContextEntry::Kind::File && e.path == *stack.dockerfile) {
        file = &e;
        break;
      }
    if (file == nullptr) return std::unexpected(StackGenerationError::of(Kind::BadContextPath, *stack.dockerfile));
    // The encoding is checked before parsing, so that bad bytes are reported as NotUtf8 with the
    // path instead of as some syntax error.
    if (!dockerfile::valid_utf8(file->content))
      return std::unexpected(StackGenerationError::analysis(
          dockerfile::DockerfileError(dockerfile::DockerfileError::Kind::NotUtf8, *stack.dockerfile)));
    auto images = dockerfile::external_images(file->content);
    if (!images) return std::unexpected(StackGenerationError::analysis(images.error()));
    expected = std::move(*images);
  } else if (stack.image) {
    expected.push_back(ExternalImageIdentity{*stack.image, std::nullopt, std::nullopt});
  }
  return final_generation(*content, std::move(expected), std::move(resolved));
}

// Confirms that the context is the manifest's own workspace, collects its files and passes them
// on. Failures while resolving either root are wrapped as collector errors, like those of the
// collection itself.
GenResult<std::string> stack_generation(const vorn_core::manifest::Manifest& manifest, const Stack& stack,
                                        const std::filesystem::path& context, const ContextLimits& limits,
                                        std::vector<ExternalImageIdentity> resolved) {
  namespace fs = hosket_api::platform::fs;
  auto manifest_root = fs::canonical_context_path(manifest.roots.primary_root);
  if (!manifest_root) return std::unexpected(StackGenerationError::collector(CollectorError::io(manifest_root.error())));
  auto context_root = fs::canonical_context_path(context);
  if (!context_root) return std::unexpected(StackGenerationError::collector(CollectorError::io(context_root.error())));
  // Canonical forms are compared so that two spellings of one directory count as equal. The check
  // comes before collection, so a mismatched directory is not read.
  if (*manifest_root != *context_root) return std::unexpected(StackGenerationError::of(Kind::ContextRootMismatch));
  auto observation = collector::collect_context(context, stack.dockerfile, limits);
  if (!observation) return std::unexpected(StackGenerationError::collector(std::move(observation.error())));
  return stack_generation_from_context(manifest, stack, *observation, std::move(resolved));
}

// Parameters are taken by value because the work goes on after the call returns, when references
// to the caller's objects might no longer be valid.
ae::Async<GenResult<std::string>> stack_generation_async(vorn_core::manifest::Manifest manifest, Stack stack,
                                                         std::filesystem::path context, ContextLimits limits,
                                                         std::vector<ExternalImageIdentity> resolved) {
  // The lambda owns its inputs and is mutable so that resolved can be moved out. A second run
  // would find that list moved from, so it is meant to be called once.
  auto task = ae::launch_blocking([manifest = std::move(manifest), stack = std::move(stack), context = std::move(context),
                                   limits, resolved = std::move(resolved)]() mutable {
    return stack_generation(manifest, stack, context, limits, std::move(resolved));
  });
  auto joined = co_await task.join();
  // There are two layers of failure: joined reports whether the task itself finished, and the
  // value inside it is the ordinary result, which may still hold a generation error.
  if (!joined) co_return std::unexpected(StackGenerationError::of(Kind::TaskFailed, joined.error().text()));
  co_return std::move(*joined);
}

}  // namespace vorn_generation
