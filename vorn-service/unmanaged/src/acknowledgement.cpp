// unmanaged-ack.json: the user's record that the machine's current unmanaged
// objects have been seen. Read strictly (a torn or foreign file is simply no
// acknowledgement); written owner-only and replaced atomically, so neither a
// crash nor a planted symbolic link can leave or redirect a partial file.

#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "hosket_api/platform/fs.hpp"
#include "vorn_core/json_reader.hpp"
#include "vorn_service/unmanaged.hpp"

namespace vorn_service::unmanaged {
namespace {

namespace fs = hosket_api::platform::fs;
using nlohmann::json;

constexpr std::string_view kAt = "at";
constexpr std::string_view kObjects = "objects";
constexpr std::string_view kBytes = "bytes";

std::int64_t clamp_to_i64(ByteCount bytes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (bytes > kMax) return kMax;
  if (bytes < kMin) return kMin;
  return static_cast<std::int64_t>(bytes);
}

}  // namespace

std::expected<std::string, std::string> encode_acknowledgement(const Acknowledgement& acknowledgement) {
  // A non-finite number has no JSON form; the writer would store null and
  // the file would never read back.
  if (!std::isfinite(acknowledgement.at)) return std::unexpected(std::string("acknowledgement time is not finite"));
  nlohmann::ordered_json doc;
  doc[std::string(kAt)] = acknowledgement.at;
  doc[std::string(kObjects)] = acknowledgement.objects;
  doc[std::string(kBytes)] = clamp_to_i64(acknowledgement.bytes);
  return doc.dump();
}

std::optional<Acknowledgement> decode_acknowledgement(std::string_view text) {
  if (text.size() > kAckMaxBytes) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // not JSON white space
  // Only the three keys of the document's own object may not repeat; any
  // other key is never read.
  vorn_core::json::UniqueKeys rule;
  rule.guarded = [](const vorn_core::json::OpenValue&, std::size_t depth, std::string_view key) {
    return depth == 1 && (key == kAt || key == kObjects || key == kBytes);
  };
  auto parsed = vorn_core::json::parse_unique_keys(text, rule);
  if (!parsed || parsed->repeated || !parsed->doc.is_object()) return std::nullopt;
  const json& doc = parsed->doc;
  const auto at = doc.find(kAt);
  const auto objects = doc.find(kObjects);
  const auto bytes = doc.find(kBytes);
  if (at == doc.end() || objects == doc.end() || bytes == doc.end()) return std::nullopt;
  if (!at->is_number() || !objects->is_number_unsigned() || !bytes->is_number_integer()) return std::nullopt;

  Acknowledgement out;
  out.at = at->get<double>();
  out.objects = objects->get<std::uint64_t>();
  if (bytes->is_number_unsigned()) {
    const auto value = bytes->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    out.bytes = static_cast<ByteCount>(value);
  } else {
    out.bytes = bytes->get<std::int64_t>();
  }
  return out;
}

std::optional<Acknowledgement> read_acknowledgement(const std::filesystem::path& state_dir) {
  // Refuses a symbolic link, anything but a regular file, and a file over
  // the limit; any of these, or a missing file, is no acknowledgement.
  auto read = fs::read_context_regular_file_bounded(state_dir / kAckFileName, kAckMaxBytes);
  if (!read) return std::nullopt;
  const std::string text(read->bytes.begin(), read->bytes.end());
  return decode_acknowledgement(text);
}

std::expected<void, std::string> write_acknowledgement(const std::filesystem::path& state_dir,
                                                       const Acknowledgement& acknowledgement) {
  std::error_code ec;
  if (!std::filesystem::exists(state_dir, ec)) {
    if (auto made = fs::ensure_owner_private_directory(state_dir); !made) return std::unexpected(made.error().text());
  }
  auto text = encode_acknowledgement(acknowledgement);
  if (!text) return std::unexpected(text.error());
  if (auto written = fs::write_file_atomically(state_dir / kAckFileName, *text); !written)
    return std::unexpected(written.error().text());
  return {};
}

}  // namespace vorn_service::unmanaged
