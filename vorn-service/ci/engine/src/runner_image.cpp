/*
 * Decides whether the image described by some inspect output is the pinned runner image, and
 * returns its identifier if so. The pins supply a reference ending in the manifest digest, a
 * config digest and the exact bytes of both documents. Those bytes are first proven against the
 * digests, then against each other, and only then is the reported image compared with them. The
 * functions in pins feed that check from a given set of pins or from runner_image(), and derive a
 * short local tag from the same manifest digest.
 */
#include "vorn_service/ci/runner_image.hpp"

#include "act_engine_json.hpp"

namespace vorn_service::ci {

namespace act_engine {

using json_read::is_count;
using json_read::json;
using json_read::member;

namespace {

// Handed out by reference when a key is missing, so it has to outlive the calls; a local null
// would dangle.
const json kNull;

// A missing key and an explicit null look the same to callers, which lets the setting comparisons
// below treat both as unset.
const json& at(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m ? *m : kNull;
}

// Missing or null reads as an empty array.
json list_setting(const json& v) { return v.is_null() ? json::array() : v; }

// A string's text, missing or null as empty, anything else as no value.
std::optional<std::string> text_or_empty(const json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

bool is_lower_digest(const std::string& s) {
  // The 71 characters are the 7 of the prefix plus 64 digits, which is why the loop starts at
  // index 7.
  if (s.size() != 71 || !s.starts_with("sha256:")) return false;
  for (std::size_t i = 7; i < s.size(); ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

Result<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

// Works in stages, each with its own error text, and each stage relies on the ones before it: the
// documents are parsed only after their digests match, and the image is compared only with
// documents already tied together.
Result<std::string> verify_loaded_image(std::string_view inspect_output, std::string_view manifest_digest,
                                        std::string_view config_digest, std::string_view manifest,
                                        std::string_view config) {
  constexpr std::size_t kMaxDocument = 1048576;
  // The size limits come first so that an oversized document is refused before it is hashed or
  // parsed. A document of exactly 1048576 bytes still passes.
  if (manifest.size() > kMaxDocument || config.size() > kMaxDocument ||
      json_read::digest_of(manifest) != manifest_digest || json_read::digest_of(config) != config_digest)
    return fail(kProofBytesDiffer);
  auto m = json_read::parse(manifest);
  if (!m) return std::unexpected(m.error());
  auto c = json_read::parse(config);
  if (!c) return std::unexpected(c.error());

  const json& schema = at(*m, "schemaVersion");
  const json& mcfg = at(*m, "config");
  // The manifest has to name this very config by digest and byte size. Without that link, two
  // documents that each match their own digest could still belong to different images.
  bool bound = schema.is_number_integer() && is_count(&schema, 2) && json_read::is_manifest_media_type(member(*m, "mediaType")) &&
               json_read::is_text(member(mcfg, "digest"), config_digest) && is_count(member(mcfg, "size"), config.size()) &&
               json_read::is_config_media_type(member(mcfg, "mediaType")) && json_read::is_text(member(*c, "os"), "linux") &&
               json_read::is_text(member(*c, "architecture"), "amd64") &&
               json_read::is_text(member(at(*c, "rootfs"), "type"), "layers");
  if (!bound) return fail(kManifestUnbound);

  // Output that is not JSON lists no image at all.
  auto doc = json_read::parse(inspect_output);
  // An empty array and an array of two images are refused alike, since the checks below speak for
  // a single image.
  if (!doc || !doc->is_array() || doc->size() != 1) return fail(kNotOneImported);
  const json& image = (*doc)[0];

  const json& seen = at(image, "Config");
  const json& pinned = at(*c, "config");
  for (auto key : {"Env", "Entrypoint", "Cmd"}) {
    // Lists are compared as whole JSON values, so order and repeats count: a missing Cmd equals
    // [], but ["a","b"] differs from ["b","a"]. Testing only this side for being an array is
    // enough, because a pinned value of another type then compares unequal.
    json a = list_setting(at(seen, key));
    if (!a.is_array() || a != list_setting(at(pinned, key))) return fail(kExecutionDiffers);
  }
  for (auto key : {"User", "WorkingDir"}) {
    auto a = text_or_empty(at(seen, key));
    auto b = text_or_empty(at(pinned, key));
    // Both values must be present before they are dereferenced. A missing User matches "", while a
    // number on either side is refused.
    if (!a || !b || *a != *b) return fail(kExecutionDiffers);
  }

  const json& id = at(image, "Id");
  // An identifier that is not "sha256:" and 64 lowercase hexadecimal digits
  // is no image identifier at all.
  if (!id.is_string() || !is_lower_digest(id.get_ref<const std::string&>())) return fail(kMissingImageId);
  // This refers into doc, so doc must stay alive until the return copies the string into the
  // result.
  const std::string& image_id = id.get_ref<const std::string&>();
  const json& descriptor = at(image, "Descriptor");
  const json& rootfs = at(image, "RootFS");
  const json& volumes = at(seen, "Volumes");
  // The identifier may be either digest, but the descriptor must name the manifest in both cases.
  // Volumes may be absent, null or an empty object; an entry such as {"/data":{}} is refused.
  bool identity = (image_id == manifest_digest || image_id == config_digest) &&
                  json_read::is_text(member(descriptor, "digest"), manifest_digest) &&
                  at(descriptor, "mediaType") == at(*m, "mediaType") &&
                  is_count(member(descriptor, "size"), manifest.size()) &&
                  json_read::is_text(member(rootfs, "Type"), "layers") &&
                  at(rootfs, "Layers") == at(at(*c, "rootfs"), "diff_ids") &&
                  (volumes.is_null() || (volumes.is_object() && volumes.empty()));
  if (!identity) return fail(kIdentityUnproven);
  return image_id;
}

}  // namespace act_engine

namespace pins {

std::string_view runner_manifest_digest(const RunnerImagePins& pins) {
  // Searching from the end takes what follows the last '@': "name@sha256:ab" gives "sha256:ab". A
  // reference without '@' gives an empty digest.
  auto at = pins.reference.rfind('@');
  return at == std::string_view::npos ? std::string_view() : pins.reference.substr(at + 1);
}

std::string runner_tag(const RunnerImagePins& pins) {
  std::string_view hex = runner_manifest_digest(pins);
  while (hex.starts_with("sha256:")) hex.remove_prefix(7);
  // A digest beginning "sha256:0123456789abcdef" gives the tag prefix followed by "0123456789ab".
  // A shorter or empty digest is used as far as it goes, since substr clamps the length.
  return std::string(kRunnerTagPrefix) + std::string(hex.substr(0, 12));
}

act_engine::Result<std::string> verify_runner(const RunnerImagePins& pins, std::string_view inspect_output) {
  auto id = act_engine::verify_loaded_image(inspect_output, runner_manifest_digest(pins), pins.config_digest,
                                            pins.manifest, pins.config);
  // The reason from the image check is kept after the general refusal text, so the caller can
  // still see which stage failed.
  if (!id) return std::unexpected(std::string(kRunnerRefused) + id.error());
  return id;
}

act_engine::Result<std::string> runner_tag() {
  auto p = runner_image();
  if (!p) return std::unexpected(std::string(kNoEnginePins));
  return runner_tag(*p);
}

act_engine::Result<std::string> verify_runner(std::string_view inspect_output) {
  auto p = runner_image();
  if (!p) return std::unexpected(std::string(kNoEnginePins));
  return verify_runner(*p, inspect_output);
}

}  // namespace pins

}  // namespace vorn_service::ci
