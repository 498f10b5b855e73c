#include <cstdint>
#include <string>
#include <string_view>

#include "hosket_api/hash.hpp"
#include "vorn_service/job_support.hpp"

namespace vorn_service::job_support {

namespace {

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

class Preimage {
 public:
  explicit Preimage(std::string_view tag) { text(tag); }
  Preimage& text(std::string_view value) {
    put_u64(bytes_, value.size());
    bytes_.append(value);
    return *this;
  }
  Preimage& workspace(const std::filesystem::path& path) { return text(workspace_text(path)); }
  Preimage& policy(executors::SetupPolicy policy) {
    const std::uint32_t v = policy == executors::SetupPolicy::Refresh ? 1 : 2;
    put_u64(bytes_, 4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // Whole milliseconds as an unsigned 128-bit number; a negative duration
  // (never accepted by the request checks) counts as zero.
  Preimage& deadline(std::chrono::nanoseconds d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    put_u64(bytes_, 16);
    put_u64(bytes_, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
    put_u64(bytes_, 0);
    return *this;
  }
  Preimage& output_limit(std::uint64_t limit) {
    put_u64(bytes_, 8);
    put_u64(bytes_, limit);
    return *this;
  }
  std::string digest(std::string_view prefix) const {
    std::string out(prefix);
    out += hosket_api::hash::blake3_bytes(std::string_view(bytes_)).to_hex();
    return out;
  }

 private:
  std::string bytes_;
};

constexpr std::string_view kSetupPrefix = "setup:";
constexpr std::string_view kManifestPrefix = "manifest:";
constexpr std::string_view kConvergePrefix = "manifest-converge:";

// The frame every request digest shares: its tag, the workspace, the fields
// of its kind (written by `fields`), the deadline and the output limit, in
// that order. The order is part of every stored digest.
template <class Request, class Fields>
std::string framed_digest(std::string_view tag, std::string_view prefix, const Request& r, Fields fields) {
  Preimage p(tag);
  p.workspace(r.workspace);
  fields(p);
  return p.deadline(r.deadline).output_limit(r.output_limit).digest(prefix);
}

// A setup job's fields: the setup document and the policy, then its task
// where the kind has one.
template <class Request>
std::string setup_digest(std::string_view tag, const Request& r) {
  return framed_digest(tag, kSetupPrefix, r, [&](Preimage& p) {
    p.text(r.setup_config).policy(r.policy);
    if constexpr (requires { r.task; }) p.text(r.task);
  });
}

// A manifest job's fields: the manifest and the stack, then its task where
// the kind has one.
template <class Request>
std::string manifest_digest(std::string_view tag, const Request& r) {
  return framed_digest(tag, kManifestPrefix, r, [&](Preimage& p) {
    p.text(r.manifest).text(r.stack);
    if constexpr (requires { r.task; }) p.text(r.task);
  });
}

}  // namespace

// Stored digests take the workspace in exactly this form (one U+FFFD per
// maximal invalid sequence), so the conversion must never change.
std::string workspace_text(const std::filesystem::path& workspace) { return lossy_utf8(workspace.native()); }

std::string setup_prepare_digest(const executors::SetupPrepareRequest& r) {
  return setup_digest("vorn.setup-prepare.v1", r);
}

std::string setup_ensure_digest(const executors::SetupPrepareRequest& r) {
  return setup_digest("vorn.setup-ensure.v1", r);
}

std::string setup_task_digest(const executors::SetupTaskJobRequest& r) { return setup_digest("vorn.setup-task.v1", r); }

std::string setup_app_task_digest(const executors::SetupAppTaskJobRequest& r) {
  return setup_digest("vorn.setup-app-task.v1", r);
}

std::string manifest_ensure_digest(const executors::ManifestEnsureJobRequest& r) {
  return manifest_digest("vorn.manifest-ensure.v1", r);
}

std::string manifest_app_task_digest(const executors::ManifestAppTaskJobRequest& r) {
  return manifest_digest("vorn.manifest-app-task.v1", r);
}

std::string manifest_converge_digest(const executors::ManifestConvergeJobRequest& r) {
  return framed_digest("vorn.manifest-converge.v1", kConvergePrefix, r, [&](Preimage& p) { p.text(r.manifest); });
}

}  // namespace vorn_service::job_support
