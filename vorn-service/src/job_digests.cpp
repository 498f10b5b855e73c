/*
 * Computes a text key for each kind of job request: a prefix followed by the hex BLAKE3 hash of
 * its fields. Each digest function starts a Preimage with a tag of its own, adds the fields in a
 * fixed order and closes with digest. Fields are written with their length first. Equal requests
 * therefore give equal keys, while a change to a tag, to the order or to a field's width changes
 * the keys. Paths are first made valid text by workspace_text and lossy_utf8.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "hosket_api/hash.hpp"
#include "vorn_service/job_support.hpp"

namespace vorn_service::job_support {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `bad`
// set to the length of the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the loop in lossy_utf8 guarantees
  // that.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else {
    bad = 1;
    return 0;
  }
  // The narrowed bounds hold for the second byte only. On a failure `i` equals the number of bytes
  // that fitted so far: E2 82 41 fails at i = 2, so one mark replaces E2 82 and 41 is read again
  // as "A".
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char first_lo = i == 1 ? lo : 0x80, first_hi = i == 1 ? hi : 0xBF;
    if (i >= s.size() || b(i) < first_lo || b(i) > first_hi) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

// Writes the lowest byte first by shifting, so the result does not depend on the host's byte
// order: 258 becomes 02 01 and six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Collects the bytes to be hashed. Each adder returns the object for chaining, and the order of
// the calls is the order of the bytes.
class Preimage {
 public:
  explicit Preimage(std::string_view tag) { text(tag); }
  Preimage& text(std::string_view value) {
    // The length keeps neighbouring texts apart: "ab" then "c" differs from "a" then "bc", though
    // the joined letters are the same.
    put_u64(bytes_, value.size());
    bytes_.append(value);
    return *this;
  }
  Preimage& workspace(const std::filesystem::path& path) { return text(workspace_text(path)); }
  Preimage& policy(executors::SetupPolicy policy) {
    // The codes are written out here so that the key does not depend on the enum's own numbering.
    // Any policy other than Refresh is written as 2.
    const std::uint32_t v = policy == executors::SetupPolicy::Refresh ? 1 : 2;
    put_u64(bytes_, 4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // Whole milliseconds as an unsigned 128-bit number; a negative duration
  // (never accepted by the request checks) counts as zero.
  Preimage& deadline(std::chrono::nanoseconds d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // The 16 is the field's width; the low half follows and then a high half of zero. Parts of a
    // millisecond are dropped, so 1,999,999 ns and 1,000,000 ns both count as 1.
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
    // The prefix is put in front of the hash and is not part of the hashed bytes.
    std::string out(prefix);
    out += hosket_api::hash::blake3_bytes(std::string_view(bytes_)).to_hex();
    return out;
  }

 private:
  std::string bytes_;
};

// Shared by the four setup digests, which only their tags and fields keep apart.
constexpr std::string_view kSetupPrefix = "setup:";
constexpr std::string_view kManifestPrefix = "manifest:";
constexpr std::string_view kConvergePrefix = "manifest-converge:";

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, bad);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      // `bad` is at least 1 whenever the length is 0, so the loop moves forward on every round.
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

std::string workspace_text(const std::filesystem::path& workspace) { return lossy_utf8(workspace.native()); }

std::string setup_prepare_digest(const executors::SetupPrepareRequest& r) {
  return Preimage("vorn.setup-prepare.v1")
      .workspace(r.workspace)
      .text(r.setup_config)
      .policy(r.policy)
      .deadline(r.deadline)
      .output_limit(r.output_limit)
      .digest(kSetupPrefix);
}

// Takes the same fields in the same order as setup_prepare_digest; the tag alone makes the keys
// differ for an identical request.
std::string setup_ensure_digest(const executors::SetupPrepareRequest& r) {
  return Preimage("vorn.setup-ensure.v1")
      .workspace(r.workspace)
      .text(r.setup_config)
      .policy(r.policy)
      .deadline(r.deadline)
      .output_limit(r.output_limit)
      .digest(kSetupPrefix);
}

std::string setup_task_digest(const executors::SetupTaskJobRequest& r) {
  return Preimage("vorn.setup-task.v1")
      .workspace(r.workspace)
      .text(r.setup_config)
      .policy(r.policy)
      .text(r.task)
      .deadline(r.deadline)
      .output_limit(r.output_limit)
      .digest(kSetupPrefix);
}

// Matches setup_task_digest field for field, so here too the tag is what separates the two.
std::string setup_app_task_digest(const executors::SetupAppTaskJobRequest& r) {
  return Preimage("vorn.setup-app-task.v1")
      .workspace(r.workspace)
      .text(r.setup_config)
      .policy(r.policy)
      .text(r.task)
      .deadline(r.deadline)
      .output_limit(r.output_limit)
      .digest(kSetupPrefix);
}

std::string manifest_ensure_digest(const executors::ManifestEnsureJobRequest& r) {
  return Preimage("vorn.manifest-ensure.v1")
      .workspace(r.workspace)
      .text(r.manifest)
      .text(r.stack)
      .deadline(r.deadline)
      .output_limit(r.output_limit)
      .digest(kManifestPrefix);
}

std::string manifest_app_task_digest(const executors::ManifestAppTaskJobRequest& r) {
  return Preimage("vorn.manifest-app-task.v1")
      .workspace(r.workspace)
      .text(r.manifest)
      .text(r.stack)
      .text(r.task)
      .deadline(r.deadline)
      .output_limit(r.output_limit)
      .digest(kManifestPrefix);
}

// This request has no stack to hash, and its keys carry a prefix of their own.
std::string manifest_converge_digest(const executors::ManifestConvergeJobRequest& r) {
  return Preimage("vorn.manifest-converge.v1")
      .workspace(r.workspace)
      .text(r.manifest)
      .deadline(r.deadline)
      .output_limit(r.output_limit)
      .digest(kConvergePrefix);
}

}  // namespace vorn_service::job_support
