/*
 * Scans Dockerfile text without running it and reports the images it takes from outside the build.
 * The text is first folded into logical lines with heredoc bodies left out, and each line is split
 * into an instruction and its arguments. external_images drives this path: it parses the arguments
 * of FROM, COPY, ADD and RUN, fills in build arguments and drops references to stages. Build
 * arguments and stage names build up as it goes, so lines have to be handled in file order.
 * Failures come back as DockerfileError values in a Result, and the first one ends the scan.
 */
#include "vorn_generation/dockerfile.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_generation::dockerfile {

namespace {

using vorn_base::ascii_lower;

DockerfileError syntax(std::string text) { return DockerfileError(DockerfileError::Kind::Syntax, std::move(text)); }

// The byte length of the Unicode White_Space character at `i`, or 0.
std::size_t ws_at(std::string_view s, std::size_t i) { return vorn_base::white_space_length(s.substr(i)); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// Characters that may form a heredoc terminator. This set is wider than is_name_char, since a
// terminator may also hold '.' and '-'.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Characters of a build argument name. Leaving out '-' and '.' lets "$TAG-slim" end the name at
// TAG and keep "-slim" as plain text.
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Heredoc terminators opened by one complete logical line, in order, with
// their strip-tabs flag.
std::vector<std::pair<std::string, bool>> heredoc_openers(std::string_view line) {
  // The scan tracks quotes and backslashes so that "<<" inside a quoted string, or after a
  // backslash, opens nothing. For "RUN cat <<-EOF <<'B'" the result is {EOF, true}, {B, false}.
  std::vector<std::pair<std::string, bool>> out;
  if (line.size() < 3) return out;
  char quote = 0;
  std::size_t i = 0;
  // The shortest opener is "<<" plus one character, so fewer than three remaining characters
  // cannot hold one. The bound also keeps line[i + 1] in range below.
  while (i + 3 <= line.size()) {
    const char c = line[i];
    if (quote != 0) {
      // A backslash escapes only inside double quotes. Inside single quotes it is literal, so the
      // next single quote closes the string.
      if (quote == '"' && c == '\\') {
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    // The look-back keeps "<<<" from counting: its first "<<" is followed by "<" and yields no
    // word, and the second is refused because a "<" stands before it.
    if (c == '<' && line[i + 1] == '<' && (i == 0 || line[i - 1] != '<')) {
      std::size_t j = i + 2;
      bool strip = false;
      if (j < line.size() && line[j] == '-') {
        strip = true;
        ++j;
      }
      if (j < line.size() && line[j] == '\\') ++j;
      char open = 0;
      if (j < line.size() && (line[j] == '"' || line[j] == '\'')) open = line[j++];
      const std::size_t start = j;
      while (j < line.size() && is_word_char(line[j])) ++j;
      std::string word(line.substr(start, j - start));
      bool ok = !word.empty();
      // A quoted terminator must close directly after its word characters, so <<"A B" stops at the
      // blank and is not taken as an opener.
      if (ok && open != 0) {
        if (j < line.size() && line[j] == open) ++j;
        else ok = false;
      }
      if (ok) {
        out.emplace_back(std::move(word), strip);
        i = j;
        continue;
      }
      i += 1;  // resume after the first "<"
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace

// For most kinds text_ is a path or detail to be put into a sentence, but for RemoteSource it is
// already the whole message.
std::string DockerfileError::message() const {
  switch (kind_) {
    case Kind::DockerfileMissing: return fmt::format("Dockerfile {} is missing from the build context", text_);
    case Kind::NotUtf8: return fmt::format("{} is not UTF-8", text_);
    case Kind::Syntax: return fmt::format("Dockerfile syntax: {}", text_);
    case Kind::UnmatchedSource: return fmt::format("Dockerfile source {} matches nothing in the build context", text_);
    case Kind::RemoteSource: return text_;
    case Kind::Limit: return fmt::format("Dockerfile analysis limit exceeded: {}", text_);
  }
  return text_;
}

bool valid_utf8(std::string_view text) { return vorn_base::is_utf8(text); }

std::string trim(std::string_view s) { return std::string(vorn_base::trim_white_space(s)); }

// Invalid bytes are replaced before the JSON dump because dump() throws on strings that are not
// UTF-8. The result carries its own quotes, with control characters escaped.
std::string debug_quoted(std::string_view text) { return nlohmann::json(vorn_base::lossy_utf8(text)).dump(); }

// Works in three passes: cut the text into physical lines, find the escape character, then join
// continued lines and skip heredoc bodies. Each returned line is one instruction with outer white
// space trimmed from its pieces.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string_view> physical;
  {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      // Only a carriage return that belongs to a CRLF ending is dropped. Without this, a heredoc
      // terminator in a CRLF file would never equal its word, as bodies are compared untrimmed.
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      physical.push_back(line);
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  char escape = '\\';
  for (auto line : physical) {
    const std::string t = trim(line);
    // The prefix is nine characters long, so a valid directive has exactly ten and its value sits
    // at index 9. Any other value leaves the backslash in force. The search ends at the first line
    // that is neither blank nor a comment.
    if (t.starts_with("# escape=")) {
      if (t.size() == 10 && (t[9] == '`' || t[9] == '\\')) escape = t[9];
      break;
    }
    if (t.empty() || t[0] == '#') continue;
    break;
  }
  std::vector<std::string> out;
  std::vector<std::pair<std::string, bool>> pending;
  std::size_t pending_at = 0;
  std::string current;
  bool continuing = false;
  for (auto raw : physical) {
    // While a terminator is outstanding, lines are heredoc body and are swallowed. Terminators are
    // met in the order they were opened, and pending_at marks the next one. The match is exact,
    // apart from leading tabs when the opener was "<<-". If a terminator never comes, the rest of
    // the text is swallowed without an error.
    if (pending_at < pending.size()) {
      std::string_view body = raw;
      if (pending[pending_at].second)
        while (!body.empty() && body.front() == '\t') body.remove_prefix(1);
      if (body == pending[pending_at].first) ++pending_at;
      continue;
    }
    const std::string t = trim(raw);
    if (t.empty()) continue;
    if (!continuing && t[0] == '#') continue;
    current += t;
    if (!current.empty() && current.back() == escape) {
      // The escape character becomes a blank so that the joined pieces stay separate words: "RUN
      // a\" followed by "b" gives "RUN a b".
      current.back() = ' ';
      continuing = true;
      continue;
    }
    continuing = false;
    // Openers are looked for only once the instruction is complete, because a heredoc body starts
    // after the last continued line. This must also come before current is moved away.
    for (auto& opener : heredoc_openers(current)) pending.push_back(std::move(opener));
    out.push_back(std::move(current));
    current.clear();
  }
  // Text that ends in the middle of a continuation still yields its partial instruction.
  if (continuing) out.push_back(std::move(current));
  return out;
}

// Cuts at the first white space, so "from  a AS b" gives {"FROM", "a AS b"}. The instruction is
// upper-cased for callers to compare directly, while the arguments keep their case. A line without
// white space gives an empty second part.
std::pair<std::string, std::string> split_op(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && ws_at(line, i) == 0) ++i;
  return {ascii_upper(line.substr(0, i)), trim(line.substr(i))};
}

Result<std::vector<std::string>> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  char quote = 0;
  bool escaped = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (escaped) {
      word += c;
      escaped = false;
      ++i;
      continue;
    }
    // This is tested before the quote state, so a backslash escapes the next byte in single quotes
    // as well as in double quotes or none.
    if (c == '\\') {
      escaped = true;
      ++i;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      else word += c;
      ++i;
      continue;
    }
    // White space may be several bytes long, so the index moves by the length found rather than by
    // one.
    if (const std::size_t n = ws_at(text, i); n != 0) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
      i += n;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else word += c;
    ++i;
  }
  if (quote != 0) return std::unexpected(syntax("unterminated quote"));
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Replaces $NAME and ${NAME} in one pass. With REG=r and TAG=1, "${REG}/app:$TAG-slim" becomes
// "r/app:1-slim". Inserted values are not scanned again. An unknown name is an error rather than
// an empty string, as an image reference with a hole in it would name something else.
Result<std::string> expand(std::string_view text, const BuildArgs* args, bool keep_platform) {
  static constexpr std::string_view kPlatform[] = {"BUILDPLATFORM",  "BUILDOS",  "BUILDARCH",  "BUILDVARIANT",
                                                   "TARGETPLATFORM", "TARGETOS", "TARGETARCH", "TARGETVARIANT"};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    ++i;
    std::string name;
    if (i < text.size() && text[i] == '{') {
      const std::size_t close = text.find('}', i + 1);
      if (close == std::string_view::npos) return std::unexpected(syntax("unterminated build argument"));
      // Everything between the braces is the name, so "${TAG:-x}" looks up "TAG:-x" and does not
      // apply a default.
      name = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const std::size_t start = i;
      while (i < text.size() && is_name_char(text[i])) ++i;
      name = std::string(text.substr(start, i - start));
    }
    // Platform names stay symbolic here, written back without braces, so "${TARGETARCH}" becomes
    // "$TARGETARCH". The test comes before the lookup, so a build argument of the same name does
    // not replace them in this mode.
    if (keep_platform && std::find(std::begin(kPlatform), std::end(kPlatform), name) != std::end(kPlatform)) {
      out += '$';
      out += name;
      continue;
    }
    // With null args there is nothing to compare against, so the null test has to come first in
    // the condition below; any name that reaches it is then unresolved.
    const auto found = args != nullptr ? args->find(name) : BuildArgs::const_iterator{};
    if (args == nullptr || found == args->end())
      return std::unexpected(syntax(fmt::format("image reference {} uses unresolved build argument {}",
                                                debug_quoted(text), debug_quoted(name))));
    out += found->second;
  }
  return out;
}

// Peels leading "--" options off the front, then reads the remaining words as a JSON array or in
// shell form. Option names are lower-cased, and a repeated option keeps its last value.
Result<CopyInstruction> copy(std::string_view rest_in, std::string_view instruction) {
  CopyInstruction out;
  std::string rest = trim(rest_in);
  while (rest.starts_with("--")) {
    std::size_t end = 0;
    while (end < rest.size() && ws_at(rest, end) == 0) ++end;
    if (end >= rest.size()) return std::unexpected(syntax(fmt::format("{} has no source or destination", instruction)));
    // This view points into rest, so the name and value are copied into strings before rest is
    // replaced at the end of the loop.
    std::string_view option = std::string_view(rest).substr(2, end - 2);
    const std::size_t eq = option.find('=');
    std::string name = ascii_lower(option.substr(0, eq));
    std::optional<std::string> value;
    // "--x" is stored without a value and "--x=" with an empty one, so callers can tell them
    // apart.
    if (eq != std::string_view::npos) value = std::string(option.substr(eq + 1));
    out.options[std::move(name)] = std::move(value);
    rest = trim(std::string_view(rest).substr(end));
  }
  if (rest.starts_with("[")) {
    // Bad JSON, a value that is not an array and an item that is not a string all throw, and all
    // end as the same syntax error.
    try {
      auto parsed = nlohmann::json::parse(rest);
      if (!parsed.is_array()) throw std::runtime_error("not an array");
      for (const auto& item : parsed) out.words.push_back(item.get<std::string>());
    } catch (const std::exception&) {
      return std::unexpected(syntax("invalid JSON COPY/ADD"));
    }
  } else {
    auto split = words(rest);
    if (!split) return std::unexpected(split.error());
    out.words = std::move(*split);
  }
  if (out.words.size() < 2) return std::unexpected(syntax(fmt::format("{} needs a source and destination", instruction)));
  return out;
}

// Collects the --mount flags that stand before the command. "--mount=type=cache,from=img,ro" gives
// type=cache, from=img and ro=true: a field without '=' counts as "true", and a repeated key keeps
// its last value.
Result<std::vector<MountSpec>> mounts(std::string_view rest) {
  auto split = words(rest);
  if (!split) return std::unexpected(split.error());
  std::vector<MountSpec> out;
  for (const auto& word : *split) {
    // The first word without "--" starts the command, so a "--mount=" later on belongs to the
    // program being run and is ignored.
    if (word.size() < 2 || !word.starts_with("--")) break;
    if (!word.starts_with("--mount=")) continue;
    MountSpec spec;
    std::string_view fields = std::string_view(word).substr(8);
    std::size_t at = 0;
    for (;;) {
      const std::size_t comma = fields.find(',', at);
      std::string_view field = fields.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      const std::size_t eq = field.find('=');
      std::string key = ascii_lower(field.substr(0, eq));
      spec[std::move(key)] = eq == std::string_view::npos ? std::string("true") : std::string(field.substr(eq + 1));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    out.push_back(std::move(spec));
  }
  return out;
}

// A ".git" ending is tested with any query or fragment cut off, so "x/repo.git#main" counts.
// Letter case is ignored.
bool git(std::string_view source) {
  const std::string lower = ascii_lower(source);
  if (lower.starts_with("git://") || lower.starts_with("ssh://") || lower.starts_with("git@")) return true;
  const std::size_t cut = lower.find_first_of("?#");
  return std::string_view(lower).substr(0, cut).ends_with(".git");
}

// Tells whether a reference means a build stage, either by number or by a name already recorded. A
// number is not checked against how many stages exist; any value that fits 64 unsigned bits
// counts, with an optional "+". Thus "+007" is a stage.
bool stage(std::string_view name, const std::set<std::string>& stages) {
  std::string_view digits = name;
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros add nothing to the number; within u64, 20 digits only
    // up to 18446744073709551615.
    const std::string_view value = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    // Two digit strings of equal length compare as text just as they do as numbers, which avoids a
    // conversion that could overflow.
    if (value.size() < 20 || (value.size() == 20 && value <= std::string_view("18446744073709551615"))) return true;
  }
  return stages.contains(ascii_lower(name));
}

// Lists images in file order and leaves digests unset. Repeats are kept, so a caller that needs a
// set must remove them. For "FROM a AS b" followed by "COPY --from=b x y", only "a" is returned.
Result<std::vector<ExternalImageIdentity>> external_images(std::string_view text) {
  std::vector<ExternalImageIdentity> out;
  BuildArgs args;
  std::set<std::string> stages;
  bool seen_from = false;
  auto add_from_ref = [&](const std::string& reference) {
    if (stage(reference, stages) || ascii_lower(reference) == "scratch") return;
    out.push_back(ExternalImageIdentity{reference, std::nullopt, std::nullopt});
  };
  for (const auto& line : logical_lines(text)) {
    auto [op, rest] = split_op(line);
    if (op == "ARG") {
      // Only arguments declared before the first FROM are recorded and used for references.
      if (seen_from) continue;
      const std::size_t eq = rest.find('=');
      std::string_view name = std::string_view(rest).substr(0, eq);
      if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_') ||
          !std::all_of(name.begin(), name.end(), is_name_char))
        continue;
      // A declaration without a default has no value to substitute, so a later use of it fails in
      // expand.
      if (eq == std::string::npos) continue;
      // Defaults may refer to arguments declared above them, because args already holds those.
      auto value = expand(std::string_view(rest).substr(eq + 1), &args, true);
      if (!value) return std::unexpected(value.error());
      args[std::string(name)] = std::move(*value);
    } else if (op == "FROM") {
      seen_from = true;
      auto split = words(rest);
      if (!split) return std::unexpected(split.error());
      std::optional<std::string> platform;
      std::size_t first = 0;
      while (first < split->size() && (*split)[first].starts_with("--")) {
        const std::string& flag = (*split)[first];
        if (flag.starts_with("--platform=")) {
          auto value = expand(std::string_view(flag).substr(11), &args, true);
          if (!value) return std::unexpected(value.error());
          platform = std::move(*value);
        }
        ++first;
      }
      const std::size_t left = split->size() - first;
      if (left == 0) return std::unexpected(syntax("FROM needs an image reference"));
      auto reference = expand((*split)[first], &args, true);
      if (!reference) return std::unexpected(reference.error());
      // The test runs before this line's own alias is recorded, so "FROM a AS a" still reports the
      // image "a".
      if (!stage(*reference, stages) && ascii_lower(*reference) != "scratch")
        out.push_back(ExternalImageIdentity{std::move(*reference), std::move(platform), std::nullopt});
      if (left == 1) continue;
      // What follows the flags must be either the reference alone or reference, "as" and alias.
      // Aliases are stored in lower case because stage() looks them up that way.
      if (left == 3 && ascii_lower((*split)[first + 1]) == "as") {
        stages.insert(ascii_lower((*split)[first + 2]));
        continue;
      }
      return std::unexpected(syntax("cannot parse FROM"));
    } else if (op == "COPY" || op == "ADD") {
      auto parsed = copy(rest, op);
      if (!parsed) return std::unexpected(parsed.error());
      auto from = parsed->options.find("from");
      if (from == parsed->options.end() || !from->second) continue;
      // Platform variables are not kept symbolic here, so one in --from is an error unless an
      // argument of that name was declared.
      auto value = expand(*from->second, &args, false);
      if (!value) return std::unexpected(value.error());
      add_from_ref(*value);
    } else if (op == "RUN") {
      auto specs = mounts(rest);
      if (!specs) return std::unexpected(specs.error());
      for (const auto& spec : *specs) {
        auto from = spec.find("from");
        if (from == spec.end()) continue;
        auto value = expand(from->second, &args, true);
        if (!value) return std::unexpected(value.error());
        add_from_ref(*value);
      }
    }
  }
  return out;
}

}  // namespace vorn_generation::dockerfile
