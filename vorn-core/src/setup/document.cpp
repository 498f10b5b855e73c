// The reader of TOML setup documents.

#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "toml_keys.hpp"
#include "vorn_core/quoted.hpp"
#include "vorn_core/setup.hpp"

namespace vorn_core::setup {

namespace {

// A reader returns its value or the first error it meets, and callers hand that error up
// unchanged, so a bad document yields one message and not a list.
template <class T>
using Result = std::expected<T, SetupError>;

// Returns the bare `unexpected`, not a Result, so the same helper converts into whatever Result
// type the calling function returns.
std::unexpected<SetupError> fail(std::string message) { return std::unexpected(SetupError{std::move(message)}); }

// The static lives for the rest of the run, so optional_table can hand out its address for a
// missing key and callers loop over nothing instead of testing for null.
const toml::table& empty_table() {
  static const toml::table kEmpty;
  return kEmpty;
}
const toml::array& empty_array() {
  static const toml::array kEmpty;
  return kEmpty;
}

// Turns a misspelt key into an error instead of letting a default apply: `readonyl` in a mount
// would otherwise leave that mount writable. Only the first unknown key, in table order, is
// reported.
Result<void> check_keys(const toml::table& t, std::initializer_list<std::string_view> allowed,
                        std::string_view context) {
  if (const toml::key* key = first_unknown_key(t, allowed))
    return fail(fmt::format("unknown key {} in {}", quoted_text(key->str()), context));
  return {};
}

// Has three outcomes: an error for a value of the wrong type, an empty optional for an absent key,
// and the string itself, which may be empty. Callers therefore test twice, `!x` for the error and
// `!*x` for absence.
Result<std::optional<std::string>> optional_string(const toml::table& t, std::string_view key,
                                                   std::string_view context) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<std::string>{};
  if (const auto* s = n->as_string()) return std::optional<std::string>(s->get());
  return fail(fmt::format("{}.{} must be a string", context, key));
}

// Adds to optional_string only that absence is an error. An empty string still counts as set, so a
// caller that needs some text has to check for that itself, as parse_tasks does for `command`.
Result<std::string> required_string(const toml::table& t, std::string_view key, std::string_view context) {
  auto s = optional_string(t, key, context);
  if (!s) return std::unexpected(s.error());
  if (!*s) return fail(fmt::format("{} must set `{}`", context, key));
  return std::move(**s);
}

// The pointer is never null on success. It refers either into `t` or to the shared empty table, so
// the parsed document must outlive its use.
Result<const toml::table*> optional_table(const toml::table& t, std::string_view key, std::string_view context) {
  const toml::node* n = t.get(key);
  if (!n) return &empty_table();
  if (const auto* table = n->as_table()) return table;
  return fail(fmt::format("{}.{} must be a table", context, key));
}

// Works like optional_table: an absent key and an explicit `[]` look the same to the caller.
Result<const toml::array*> optional_array(const toml::table& t, std::string_view key, std::string_view context) {
  const toml::node* n = t.get(key);
  if (!n) return &empty_array();
  if (const auto* a = n->as_array()) return a;
  return fail(fmt::format("{}.{} must be an array", context, key));
}

// `kind` only changes the wording of the message; the rule is the same for workspace paths and
// generated assets.
Result<void> relative_path(std::string_view value, std::string_view field, std::string_view kind) {
  if (is_safe_relative_path(value)) return {};
  return fail(fmt::format("{} must be a safe relative {} path", field, kind));
}

// Mount options are comma-separated `key=value` text, so a path such as `a,readonly` would be read
// as a path plus a further option.
Result<void> mount_safe(std::string_view value, std::string_view field) {
  if (is_mount_option_safe(value)) return {};
  return fail(fmt::format("{} cannot be represented safely in a Docker mount option", field));
}

// The entry count is checked before anything is copied. Names are checked before values, so the
// messages about a value can print the name without quoting it.
Result<std::map<std::string, std::string>> parse_environment(const toml::table& t, std::string_view context) {
  if (t.size() > kMaxEntries) return fail(fmt::format("{} declares more than {} entries", context, kMaxEntries));
  std::map<std::string, std::string> out;
  for (auto&& [key, value] : t) {
    const std::string_view name = key.str();
    if (!is_environment_name(name))
      return fail(fmt::format("{} has invalid environment variable name {}", context, quoted_text(name)));
    const auto* s = value.as_string();
    if (!s) return fail(fmt::format("{}.{} must be a string", context, name));
    const std::string& text = s->get();
    // The limit counts bytes, not characters, so non-ASCII text reaches it sooner.
    if (text.size() > kMaxEnvValueBytes)
      return fail(fmt::format("{}.{} exceeds {} byte limit", context, name, kMaxEnvValueBytes));
    if (text.find('\0') != std::string::npos) return fail(fmt::format("{}.{} must not contain NUL", context, name));
    out.emplace(std::string(name), text);
  }
  return out;
}

// Keeps the mounts in document order. Messages name them by zero-based index, so the second mount
// is `app.mount[1]`.
Result<std::vector<WorkspaceMount>> parse_mounts(const toml::array& a) {
  if (a.size() > kMaxEntries) return fail(fmt::format("app declares more than {} mounts", kMaxEntries));
  std::vector<WorkspaceMount> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string context = fmt::format("app.mount[{}]", i);
    const auto* t = a[i].as_table();
    if (!t) return fail(fmt::format("{} must be a table", context));
    if (auto ok = check_keys(*t, {"source", "target", "readonly"}, context); !ok) return std::unexpected(ok.error());
    auto source = required_string(*t, "source", context);
    if (!source) return std::unexpected(source.error());
    const std::string source_field = context + ".source";
    // Two separate rules apply to the source: the first keeps it a relative path without `..`, the
    // second keeps it from breaking the option syntax. `a,b` passes the first and fails the
    // second.
    if (auto ok = relative_path(*source, source_field, "workspace"); !ok) return std::unexpected(ok.error());
    if (auto ok = mount_safe(*source, source_field); !ok) return std::unexpected(ok.error());
    auto target = required_string(*t, "target", context);
    if (!target) return std::unexpected(target.error());
    const std::string target_field = context + ".target";
    if (!is_container_path(*target))
      return fail(fmt::format("{} must be a normalized absolute container path", target_field));
    if (auto ok = mount_safe(*target, target_field); !ok) return std::unexpected(ok.error());
    WorkspaceMount mount{std::move(*source), std::move(*target), false};
    // A mount is writable unless the document says `readonly = true`. The string "true" is an
    // error and isn't converted.
    if (const toml::node* ro = t->get("readonly")) {
      const auto* b = ro->as_boolean();
      if (!b) return fail(fmt::format("{}.readonly must be a boolean", context));
      mount.readonly = b->get();
    }
    out.push_back(std::move(mount));
  }
  return out;
}

// `build-2` passes, while `-build` and `_build` fail on the first character. Refusing dots also
// keeps a message such as `task.NAME.command` unambiguous.
bool valid_task_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxTaskNameBytes) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!(alnum(c) || c == '-' || c == '_')) return false;
  return true;
}

// The map orders tasks by name, so their order in the document is not kept.
Result<std::map<std::string, SetupTask>> parse_tasks(const toml::table& t) {
  if (t.size() > kMaxEntries) return fail(fmt::format("setup document declares more than {} tasks", kMaxEntries));
  std::map<std::string, SetupTask> out;
  for (auto&& [key, value] : t) {
    const std::string name(key.str());
    if (!valid_task_name(name)) return fail(fmt::format("invalid task name {}", quoted_text(name)));
    // Built only after the name has passed valid_task_name, since the context goes into later
    // messages unquoted.
    const std::string context = "task." + name;
    const auto* table = value.as_table();
    if (!table) return fail(fmt::format("{} must be a table", context));
    if (auto ok = check_keys(*table, {"command", "workdir", "environment"}, context); !ok)
      return std::unexpected(ok.error());
    SetupTask task;
    auto command = required_string(*table, "command", context);
    if (!command) return std::unexpected(command.error());
    if (command->size() > kMaxCommandBytes)
      return fail(fmt::format("{}.command exceeds {} byte limit", context, kMaxCommandBytes));
    // required_string accepts `command = ""`, so emptiness needs its own test here.
    if (command->empty()) return fail(fmt::format("{}.command must not be empty", context));
    task.command = std::move(*command);
    auto workdir = optional_string(*table, "workdir", context);
    if (!workdir) return std::unexpected(workdir.error());
    if (*workdir) {
      if (auto ok = relative_path(**workdir, context + ".workdir", "workspace"); !ok)
        return std::unexpected(ok.error());
      task.workdir = std::move(*workdir);
    }
    // A missing `environment` arrives as the shared empty table and comes out of parse_environment
    // as an empty map, with no special case.
    auto env_table = optional_table(*table, "environment", context);
    if (!env_table) return std::unexpected(env_table.error());
    auto env = parse_environment(**env_table, context + ".environment");
    if (!env) return std::unexpected(env.error());
    task.environment = std::move(*env);
    out.emplace(name, std::move(task));
  }
  return out;
}

// The path without "." segments: two spellings of one file compare equal.
std::string without_dots(std::string_view path) {
  // Goes from slash to slash and adds a separator only between kept segments: `./a/./b` becomes
  // `a/b`, and `.` alone becomes the empty string. Empty and `..` segments are copied as they are,
  // so relative_path has to refuse them first.
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// `seen` and `out` grow together, so index k means the same file in both: `seen` holds the form to
// compare, `out` the spelling to show. Each new path is compared with all earlier ones, which the
// entry limit keeps affordable.
Result<std::vector<CompanionFile>> parse_files(const toml::array& a) {
  if (a.size() > kMaxEntries)
    return fail(fmt::format("setup document declares more than {} companion files", kMaxEntries));
  std::vector<CompanionFile> out;
  std::vector<std::string> seen;  // dot-free forms, in order
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string context = fmt::format("file[{}]", i);
    const auto* t = a[i].as_table();
    if (!t) return fail(fmt::format("{} must be a table", context));
    if (auto ok = check_keys(*t, {"path", "content"}, context); !ok) return std::unexpected(ok.error());
    auto path = required_string(*t, "path", context);
    if (!path) return std::unexpected(path.error());
    const std::string field = context + ".path";
    if (auto ok = relative_path(*path, field, "generated asset"); !ok) return std::unexpected(ok.error());
    const std::string plain = without_dots(*path);
    // `.` and `./.` pass relative_path, yet nothing is left once the dots are gone, so they would
    // name the directory itself.
    if (plain.empty()) return fail(fmt::format("{} must name a generated file, not its root", field));
    // Two spellings of one path, or a file inside another file's path, would
    // make one companion file silently replace or break the other.
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (seen[k] == plain) return fail(fmt::format("duplicate companion file path {}", quoted_text(*path)));
      // Equal paths have already returned, so a prefix match means `longer` really is longer and
      // the index is in range. `conf` and `conf/app.toml` conflict because character 4 is `/`;
      // `conf` and `config` don't, because it is `i`.
      const auto& shorter = seen[k].size() < plain.size() ? seen[k] : plain;
      const auto& longer = seen[k].size() < plain.size() ? plain : seen[k];
      if (longer.starts_with(shorter) && longer[shorter.size()] == '/')
        return fail(fmt::format("companion file path {} conflicts with {}", quoted_text(*path),
                                quoted_text(out[k].path)));
    }
    // An empty file is allowed but has to be written as `content = ""`; leaving the key out is an
    // error.
    auto content = required_string(*t, "content", context);
    if (!content) return std::unexpected(content.error());
    if (content->size() > kMaxFileContentBytes)
      return fail(fmt::format("{}.content exceeds {} byte limit", context, kMaxFileContentBytes));
    seen.push_back(plain);
    // The path is stored as the document spells it, dots included; the dot-free form serves only
    // the comparison.
    out.push_back(CompanionFile{std::move(*path), std::move(*content)});
  }
  return out;
}

// Unknown keys are refused first, then the image source is settled, then the optional fields are
// read. A field that is absent keeps the value SetupApp starts with.
Result<SetupApp> parse_app(const toml::table& app) {
  if (auto ok = check_keys(app, {"image", "dockerfile", "environment", "workdir", "command", "mount"}, "app"); !ok)
    return std::unexpected(ok.error());
  SetupApp out;
  auto image = optional_string(app, "image", "app");
  if (!image) return std::unexpected(image.error());
  auto dockerfile = optional_string(app, "dockerfile", "app");
  if (!dockerfile) return std::unexpected(dockerfile.error());
  // Together with the next test this leaves exactly one of the two set, which is why the else
  // branch below can dereference `dockerfile` without asking.
  if (*image && *dockerfile) return fail("app.image and app.dockerfile are mutually exclusive");
  if (!*image && !*dockerfile) return fail("app must set exactly one of `image` or `dockerfile`");
  if (*image) {
    // check_pinned_image says only which rule broke; the wording with the field name is added
    // here. An empty `image` has no digest marker and so is reported as not pinned.
    if (const auto fault = check_pinned_image(**image)) {
      switch (*fault) {
        case ImageFault::TooLong: return fail(fmt::format("app.image exceeds {} byte limit", kMaxImageBytes));
        case ImageFault::WhitespaceOrControl:
          return fail("app.image must not contain whitespace or control characters");
        case ImageFault::LeadingDash: return fail("app.image must not begin with \"-\"");
        case ImageFault::NotPinned:
          return fail("app.image must be pinned as name@sha256:<64 lowercase hex digits>");
      }
    }
    out.source = PinnedImage{std::move(**image)};
  } else {
    if ((*dockerfile)->empty()) return fail("app.dockerfile must not be empty");
    if ((*dockerfile)->size() > kMaxDockerfileBytes)
      return fail(fmt::format("app.dockerfile exceeds {} byte limit", kMaxDockerfileBytes));
    out.source = InlineDockerfile{std::move(**dockerfile)};
  }
  auto env_table = optional_table(app, "environment", "app");
  if (!env_table) return std::unexpected(env_table.error());
  auto env = parse_environment(**env_table, "app.environment");
  if (!env) return std::unexpected(env.error());
  out.environment = std::move(*env);
  auto workdir = optional_string(app, "workdir", "app");
  if (!workdir) return std::unexpected(workdir.error());
  if (*workdir) {
    if (auto ok = relative_path(**workdir, "app.workdir", "workspace"); !ok) return std::unexpected(ok.error());
    out.workdir = std::move(*workdir);
  }
  auto command = optional_string(app, "command", "app");
  if (!command) return std::unexpected(command.error());
  if (*command) {
    if ((*command)->size() > kMaxCommandBytes)
      return fail(fmt::format("app.command exceeds {} byte limit", kMaxCommandBytes));
    // An empty command is not the same as an absent one: absence leaves `out.command` untouched,
    // while `command = ""` is refused.
    if ((*command)->empty() || (*command)->find('\0') != std::string::npos)
      return fail("app.command must be a nonempty bounded string without NUL");
    out.command = std::move(*command);
  }
  // Mounts are written as `[[app.mount]]`. A single `[app.mount]` is a table and fails here with
  // "must be an array".
  auto mounts = optional_array(app, "mount", "app");
  if (!mounts) return std::unexpected(mounts.error());
  auto parsed = parse_mounts(**mounts);
  if (!parsed) return std::unexpected(parsed.error());
  out.mounts = std::move(*parsed);
  return out;
}

}  // namespace

// Checks the size before the parser sees the text, then reads version, app, tasks and files in
// that order and stops at the first error. The document is put together only at the end, so a
// caller never receives a half-filled one.
std::expected<SetupDocument, SetupError> parse_setup_document_toml(std::string_view text) {
  if (text.size() > kMaxDocumentBytes)
    return fail(fmt::format("setup document exceeds {} byte limit", kMaxDocumentBytes));
  toml::table root;
  // toml++ reports a syntax error by throwing; it is turned into a SetupError here so that callers
  // have one way of learning about failure.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("setup document is not valid TOML: {} at line {} column {}", e.description(),
                            e.source().begin.line, e.source().begin.column));
  }
  constexpr std::string_view kRoot = "setup document";
  if (auto ok = check_keys(root, {"version", "app", "task", "file"}, kRoot); !ok) return std::unexpected(ok.error());

  const toml::node* version = root.get("version");
  if (!version) return fail(fmt::format("{} must set `{}`", kRoot, "version"));
  const auto* v = version->as_integer();
  if (!v || v->get() < 0) return fail(fmt::format("{}.{} must be a positive integer", kRoot, "version"));
  if (v->get() != 1) return fail(fmt::format("unsupported setup document version {}; expected {}", v->get(), 1));

  const toml::node* app_node = root.get("app");
  if (!app_node) return fail(fmt::format("{} must set `{}`", kRoot, "app"));
  const auto* app_table = app_node->as_table();
  if (!app_table) return fail(fmt::format("{}.app must be a table", kRoot));
  auto app = parse_app(*app_table);
  if (!app) return std::unexpected(app.error());

  auto task_table = optional_table(root, "task", kRoot);
  if (!task_table) return std::unexpected(task_table.error());
  auto tasks = parse_tasks(**task_table);
  if (!tasks) return std::unexpected(tasks.error());

  auto file_array = optional_array(root, "file", kRoot);
  if (!file_array) return std::unexpected(file_array.error());
  auto files = parse_files(**file_array);
  if (!files) return std::unexpected(files.error());

  // The readers copied their strings out of the TOML nodes, so the result doesn't depend on
  // `root`, which is destroyed on return.
  SetupDocument doc;
  doc.version = 1;
  doc.app = std::move(*app);
  doc.tasks = std::move(*tasks);
  doc.files = std::move(*files);
  return doc;
}

}  // namespace vorn_core::setup
