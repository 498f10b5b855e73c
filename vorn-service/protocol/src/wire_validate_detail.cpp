/*
 * Supplies the tests that the request checks are built from and turns candidate tokens back into
 * their parts. A token is a five-byte prefix followed by hex digits that spell three
 * NUL-terminated strings: id, name and generation. The public token parsers share one routine and
 * differ only in prefix and error text. The remaining functions judge paths, names and whether
 * request fields still hold their defaults, and none of them changes the request.
 */
#include "vorn_service/wire_validate_detail.hpp"

#include "vorn_base/text.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::wire_validate::detail {
namespace {

constexpr std::string_view kSetupGcPrefix = "sgc1-";
// Tokens are cut at this length whatever the prefix, so each prefix passed to parse_with_prefix
// must be exactly this long.
constexpr std::size_t kPrefixLen = 5;
constexpr std::size_t kTokenFieldCount = 3;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "610062006300" decodes to a, NUL, b, NUL, c, NUL and gives id "a", name "b" and generation "c".
// On failure out may be partly filled, so the caller must drop it.
bool decode_fields(std::string_view hex, TokenFields& out) {
  if (hex.size() < 2 || hex.size() > kMaxTokenHexDigits || hex.size() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  std::string* fields[kTokenFieldCount] = {&out.id, &out.name, &out.generation};
  std::string_view rest = bytes;
  for (std::string* field : fields) {
    auto nul = rest.find('\0');
    // The last field needs its NUL too; without it the token counts as cut short.
    if (nul == std::string_view::npos) return false;
    std::string_view piece = rest.substr(0, nul);
    if (piece.empty() || piece.size() > kMaxTokenFieldBytes || !wire::valid_utf8(piece)) return false;
    field->assign(piece);
    rest.remove_prefix(nul + 1);
  }
  // Bytes after the third NUL are refused, so a token holds exactly three fields.
  return rest.empty();
}

std::expected<TokenFields, Error> parse_with_prefix(std::string_view token, std::string_view prefix,
                                                    std::string_view error_text) {
  // substr on a short token returns what there is, so the comparison just fails. Past this test
  // the token has at least five bytes, and the substr(kPrefixLen) below cannot throw.
  if (token.substr(0, kPrefixLen) != prefix || token.size() < kPrefixLen)
    return std::unexpected(Error::protocol(error_text));
  TokenFields fields;
  if (!decode_fields(token.substr(kPrefixLen), fields)) return std::unexpected(Error::protocol(error_text));
  return fields;
}

}  // namespace

std::expected<TokenFields, Error> parse_setup_gc_token(std::string_view token) {
  return parse_with_prefix(token, kSetupGcPrefix, "invalid setup gc candidate");
}

std::expected<TokenFields, Error> parse_manifest_volume_gc_token(std::string_view token) {
  return parse_with_prefix(token, "mvg1-", "invalid manifest volume gc candidate");
}

std::expected<TokenFields, Error> parse_manifest_volume_release_token(std::string_view token) {
  return parse_with_prefix(token, "mvr1-", "invalid manifest volume release candidate");
}

std::expected<TokenFields, Error> parse_setup_reconcile_missing_token(std::string_view token) {
  return parse_with_prefix(token, "srm1-", "invalid setup reconcile repair candidate");
}

bool safe_manifest_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxManifestPathBytes) return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  // front() needs the empty path to be refused first, as above.
  if (path.front() == '/') return false;
  return vorn_base::plain_path_components(path);
}

namespace {

// Compares plain ASCII ranges, so the locale has no influence and bytes of 0x80 and above never
// match.
bool letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool name_byte(char c) { return letter_or_digit(c) || c == '-' || c == '_'; }

// A field sent with its default value cannot be told from an unset one here; both count as empty.
bool field_empty(const wire::Request& r, Field f) {
  switch (f) {
    case Field::Workspace: return r.workspace().empty();
    case Field::Stack: return r.stack().empty();
    case Field::Digest: return r.digest().empty();
    case Field::JobId: return r.job_id() == 0;
    case Field::LogAfter: return r.log_after() == 0;
    case Field::LogLimit: return r.log_limit() == 0;
    case Field::SetupConfig: return r.setup_config().empty();
    case Field::SetupPolicy: return r.setup_policy() == 0;
    case Field::SetupDeadlineMs: return r.setup_deadline_ms() == 0;
    case Field::SetupOutputLimit: return r.setup_output_limit() == 0;
    case Field::SetupTaskName: return r.setup_task_name().empty();
    case Field::DiagnosticAfter: return r.diagnostic_after() == 0;
    case Field::DiagnosticLimit: return r.diagnostic_limit() == 0;
    case Field::GcCandidateToken: return r.gc_candidate_token().empty();
    case Field::GcConfirm: return !r.gc_confirm();
    case Field::SetupDoneConfirm: return !r.setup_done_confirm();
    case Field::SetupAdoptConfirm: return !r.setup_adopt_confirm();
  }
  // A value without a case counts as filled, so all_empty fails and the request is refused.
  return false;
}

}  // namespace

bool request_text(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && text.find('\0') == std::string_view::npos;
}

// The first byte must be a letter or digit. stack_name has no such rule, so "_db" is a valid stack
// but not a valid task.
bool task_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxTaskNameBytes || !letter_or_digit(name.front())) return false;
  for (char c : name)
    if (!name_byte(c)) return false;
  return true;
}

bool stack_name(std::string_view stack) {
  if (stack.empty() || stack.size() > kMaxStackBytes) return false;
  for (char c : stack)
    if (!name_byte(c)) return false;
  return true;
}

bool all_empty(const wire::Request& request, std::initializer_list<Field> fields) {
  for (Field f : fields)
    if (!field_empty(request, f)) return false;
  return true;
}

// Leaves the workspace, the paging fields, the token and the gc confirmation unjudged.
bool preview_list_empty(const wire::Request& r) {
  return all_empty(r, {Field::Stack, Field::Digest, Field::JobId, Field::LogAfter, Field::LogLimit,
                       Field::SetupConfig, Field::SetupPolicy, Field::SetupDeadlineMs,
                       Field::SetupOutputLimit, Field::SetupTaskName, Field::SetupDoneConfirm,
                       Field::SetupAdoptConfirm});
}

// Adds the two paging fields to the preview list, since an apply does not page.
bool apply_list_empty(const wire::Request& r) {
  return preview_list_empty(r) && all_empty(r, {Field::DiagnosticAfter, Field::DiagnosticLimit});
}

}  // namespace vorn_service::wire_validate::detail
