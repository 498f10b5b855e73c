/*
 * Checks how a setup document in TOML is parsed and how a setup config locator is sorted into a
 * local path or an HTTPS URL. Documents go through parse_setup_document_toml, and many bad ones
 * are built by with_app, which supplies a valid image so that the row's own fault is what gets
 * reported. Refusals fixes message text and the order of checks, while Boundaries shows that
 * values right at a limit are accepted. The locator test stands apart and uses none of the
 * document helpers.
 */
#include "vorn_core/setup.hpp"

#include <gtest/gtest.h>

namespace vorn_core::setup {
namespace {

// 64 lowercase hex digits, the digest length an image pin needs. It must stay above kImage,
// because constants in one file are initialised in the order they are written.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kImage = "team/app:1.2@sha256:" + kHex;

std::string outcome(const std::string& text) {
  auto doc = parse_setup_document_toml(text);
  return doc ? "ok" : doc.error().message;
}

// app_body comes straight after the [app] keys, so bare keys in it belong to the app; rest is for
// other tables and must open with its own header. A bare top-level key cannot be added this way,
// which is why the `task = 1` row spells out its whole document. Nor can app_body hold a
// dockerfile, as the image already fills that choice.
std::string with_app(const std::string& app_body, const std::string& rest = "") {
  return "version = 1\n[app]\nimage = \"" + kImage + "\"\n" + app_body + rest;
}

TEST(SetupDocument, WholeDocument) {
  auto doc = parse_setup_document_toml(R"(version = 1

[app]
dockerfile = """
FROM debian:bookworm
RUN apt-get update
"""
workdir = "./app"
command = "exec ./serve"

[app.environment]
DATABASE_URL = "postgres://db/app"
_DEBUG = "1"

[[app.mount]]
source = "."
target = "/workspace"

[[app.mount]]
source = "cache"
target = "/root/.cache"
readonly = true

[task.test]
command = "make test"
workdir = "app"
[task.test.environment]
CI = "true"

[task.9lives]
command = "true"

[[file]]
path = "config/app.toml"
content = ""
)");
  ASSERT_TRUE(doc) << doc.error().message;
  // TOML drops the newline right after the opening quotes and keeps the one before the closing
  // quotes, so the text starts at FROM and ends with a line break. std::get throws if the source
  // was read as an image.
  EXPECT_EQ(std::get<InlineDockerfile>(doc->app.source).text, "FROM debian:bookworm\nRUN apt-get update\n");
  // The path is checked but kept as written; the leading "./" is not removed, unlike a manifest's
  // workdir.
  EXPECT_EQ(doc->app.workdir, "./app");
  EXPECT_EQ(doc->app.environment.size(), 2u);
  ASSERT_EQ(doc->app.mounts.size(), 2u);
  EXPECT_EQ(doc->app.mounts[1], (WorkspaceMount{"cache", "/root/.cache", true}));
  EXPECT_FALSE(doc->app.mounts[0].readonly);
  EXPECT_EQ(doc->tasks.at("test").environment.at("CI"), "true");
  // Tasks are held in name order, and "9" sorts before "t". The row also shows that a task name
  // may start with a digit.
  EXPECT_EQ(doc->tasks.begin()->first, "9lives");
  // Empty content is valid for a companion file, whereas an empty command or dockerfile is
  // refused.
  EXPECT_EQ(doc->files.at(0), (CompanionFile{"config/app.toml", ""}));
}

// Rows with several faults fix the order of checks. Version 0 beside an empty [app] reports the
// version. With tasks, zeta and alpha all unknown and `app` absent, the message names alpha:
// unknown keys come before the missing table, and the first by name is reported.
TEST(SetupDocument, Refusals) {
  struct Case {
    // The image rows separate rules that overlap. 513 letters with no digest report the length,
    // and "a b" with a good digest reports the space, so both checks come before the pin check.
    // "--volume=/:/h" carries a valid digest and fails for its leading dash alone. A second
    // "@sha256:", an empty name, 63 digits or capital digits all count as not pinned.
    std::string text;
    // The full message, or just its start when it ends with ": ".
    std::string message;
  } cases[] = {
      {"version = ", "setup document is not valid TOML: "},
      {"app = {}\n", "setup document must set `version`"},
      {"version = 0\n[app]\n", "unsupported setup document version 0; expected 1"},
      {"version = -1\n", "setup document.version must be a positive integer"},
      {"version = \"1\"\n", "setup document.version must be a positive integer"},
      {"version = 1\ntasks = 1\nzeta = 1\nalpha = 1\n", "unknown key \"alpha\" in setup document"},
      {"version = 1\n", "setup document must set `app`"},
      {"version = 1\napp = 3\n", "setup document.app must be a table"},
      {"version = 1\n[app]\n", "app must set exactly one of `image` or `dockerfile`"},
      {"version = 1\n[app]\nimage = \"" + kImage + "\"\ndockerfile = \"FROM x\"\n",
       "app.image and app.dockerfile are mutually exclusive"},
      {"version = 1\n[app]\nimage = 3\n", "app.image must be a string"},
      {"version = 1\n[app]\nimage = \"" + std::string(513, 'a') + "\"\n", "app.image exceeds 512 byte limit"},
      {"version = 1\n[app]\nimage = \"a b@sha256:" + kHex + "\"\n",
       "app.image must not contain whitespace or control characters"},
      {"version = 1\n[app]\nimage = \"app:1\"\n", "app.image must be pinned as name@sha256:<64 lowercase hex digits>"},
      {"version = 1\n[app]\nimage = \"@sha256:" + kHex + "\"\n",
       "app.image must be pinned as name@sha256:<64 lowercase hex digits>"},
      {"version = 1\n[app]\nimage = \"a@sha256:x@sha256:" + kHex + "\"\n",
       "app.image must be pinned as name@sha256:<64 lowercase hex digits>"},
      {"version = 1\n[app]\nimage = \"a@sha256:" + kHex.substr(1) + "\"\n",
       "app.image must be pinned as name@sha256:<64 lowercase hex digits>"},
      {"version = 1\n[app]\nimage = \"a@sha256:" + std::string(64, 'A') + "\"\n",
       "app.image must be pinned as name@sha256:<64 lowercase hex digits>"},
      {"version = 1\n[app]\nimage = \"--volume=/:/h@sha256:" + kHex + "\"\n", "app.image must not begin with \"-\""},
      {"version = 1\n[app]\ndockerfile = \"\"\n", "app.dockerfile must not be empty"},
      {with_app("command = \"\"\n"), "app.command must be a nonempty bounded string without NUL"},
      {with_app("command = \"a\\u0000b\"\n"), "app.command must be a nonempty bounded string without NUL"},
      {with_app("command = \"" + std::string(16385, 'x') + "\"\n"), "app.command exceeds 16384 byte limit"},
      {with_app("workdir = \"../x\"\n"), "app.workdir must be a safe relative workspace path"},
      {with_app("environment = 3\n"), "app.environment must be a table"},
      {with_app("[app.environment]\n2PATH = \"x\"\n"), "app.environment has invalid environment variable name \"2PATH\""},
      {with_app("[app.environment]\n\"A-B\" = \"x\"\n"), "app.environment has invalid environment variable name \"A-B\""},
      {with_app("[app.environment]\nA = 1\n"), "app.environment.A must be a string"},
      {with_app("[app.environment]\nA = \"" + std::string(16385, 'x') + "\"\n"), "app.environment.A exceeds 16384 byte limit"},
      {with_app("[app.environment]\nA = \"\\u0000\"\n"), "app.environment.A must not contain NUL"},
      {with_app("mount = 3\n"), "app.mount must be an array"},
      {with_app("[[app.mount]]\ntarget = \"/w\"\n"), "app.mount[0] must set `source`"},
      {with_app("[[app.mount]]\nsource = \"src/\"\ntarget = \"/w\"\n"), "app.mount[0].source must be a safe relative workspace path"},
      {with_app("[[app.mount]]\nsource = \"C:/x\"\ntarget = \"/w\"\n"), "app.mount[0].source must be a safe relative workspace path"},
      {with_app("[[app.mount]]\nsource = \"a\\\\b\"\ntarget = \"/w\"\n"), "app.mount[0].source must be a safe relative workspace path"},
      {with_app("[[app.mount]]\nsource = \"a\"\ntarget = \"/work/\"\n"), "app.mount[0].target must be a normalized absolute container path"},
      {with_app("[[app.mount]]\nsource = \"a\"\ntarget = \"/a//b\"\n"), "app.mount[0].target must be a normalized absolute container path"},
      {with_app("[[app.mount]]\nsource = \"a\"\ntarget = \"work\"\n"), "app.mount[0].target must be a normalized absolute container path"},
      {with_app("[[app.mount]]\nsource = \"a\"\ntarget = \"/w\"\nreadonly = \"yes\"\n"), "app.mount[0].readonly must be a boolean"},
      {with_app("[[app.mount]]\nsource = \"a\"\ntarget = \"/w\"\nmode = 1\n"), "unknown key \"mode\" in app.mount[0]"},
      // A comma, "=" or line break would add options to the Docker mount.
      {with_app("[[app.mount]]\nsource = \"a\"\ntarget = \"/w,src=/x\"\n"),
       "app.mount[0].target cannot be represented safely in a Docker mount option"},
      {with_app("[[app.mount]]\nsource = \"a\\nb\"\ntarget = \"/w\"\n"),
       "app.mount[0].source cannot be represented safely in a Docker mount option"},
      {with_app("", "[task._x]\ncommand = \"x\"\n"), "invalid task name \"_x\""},
      {with_app("", "[task.-x]\ncommand = \"x\"\n"), "invalid task name \"-x\""},
      {with_app("", "[task." + std::string(65, 'a') + "]\ncommand = \"x\"\n"), "invalid task name \"" + std::string(65, 'a') + "\""},
      {with_app("", "[task.t]\n"), "task.t must set `command`"},
      {with_app("", "[task.t]\ncommand = \"\"\n"), "task.t.command must not be empty"},
      {with_app("", "[task.t]\ncommand = \"" + std::string(16385, 'x') + "\"\n"), "task.t.command exceeds 16384 byte limit"},
      {with_app("", "[task.t]\ncommand = \"x\"\n[task.t.environment]\n\"\" = \"x\"\n"),
       "task.t.environment has invalid environment variable name \"\""},
      {"version = 1\ntask = 1\n[app]\nimage = \"" + kImage + "\"\n", "setup document.task must be a table"},
      {with_app("", "[[file]]\npath = \".\"\ncontent = \"\"\n"), "file[0].path must name a generated file, not its root"},
      {with_app("", "[[file]]\npath = \"/x\"\ncontent = \"\"\n"), "file[0].path must be a safe relative generated asset path"},
      {with_app("", "[[file]]\npath = \"a\"\n"), "file[0] must set `content`"},
      {with_app("", "[[file]]\npath = \"a\"\ncontent = \"" + std::string(262145, 'x') + "\"\n"),
       "file[0].content exceeds 262144 byte limit"},
      {with_app("", "[[file]]\npath = \"a/b\"\ncontent = \"1\"\n[[file]]\npath = \"a/b\"\ncontent = \"2\"\n"),
       "duplicate companion file path \"a/b\""},
      // Two spellings of one file, or a file beneath another, would overwrite each other.
      {with_app("", "[[file]]\npath = \"a/b\"\ncontent = \"1\"\n[[file]]\npath = \"a/./b\"\ncontent = \"2\"\n"),
       "duplicate companion file path \"a/./b\""},
      {with_app("", "[[file]]\npath = \"a\"\ncontent = \"1\"\n[[file]]\npath = \"a/b\"\ncontent = \"2\"\n"),
       "companion file path \"a/b\" conflicts with \"a\""},
  };
  for (const auto& c : cases) {
    // Cut to 200 bytes because some rows hold texts of more than 262144 bytes.
    SCOPED_TRACE(c.text.substr(0, 200));
    const std::string got = outcome(c.text);
    // The syntax error row ends with ": " and is followed by the TOML parser's own wording, so it
    // is matched by prefix; other rows must match exactly.
    if (c.message.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.message)) << got;
    else EXPECT_EQ(got, c.message);
  }
}

TEST(SetupDocument, Boundaries) {
  // Exactly the size limit parses; one byte more is refused before parsing.
  std::string doc = with_app("");
  // The "#" and the line break take two bytes, hence the 2 in the sum: with the document and the
  // filler they come to exactly kMaxDocumentBytes. The filler is a TOML comment, so the content
  // stays valid.
  const std::string padded = doc + "#" + std::string(kMaxDocumentBytes - doc.size() - 2, 'x') + "\n";
  ASSERT_EQ(padded.size(), kMaxDocumentBytes);
  EXPECT_EQ(outcome(padded), "ok");
  // A trailing space is valid TOML, so size is the only ground for this refusal.
  EXPECT_EQ(outcome(padded + " "), "setup document exceeds 1048576 byte limit");

  // Each string ends up with exactly 128 entries, numbered 0 to 127. The number is part of the
  // names and paths, so no duplicate check can fire before the count limit does.
  std::string mounts, env, tasks, files;
  for (int i = 0; i < 129; ++i) {
    const std::string n = std::to_string(i);
    if (i < 128) {
      mounts += "[[app.mount]]\nsource = \"s" + n + "\"\ntarget = \"/t" + n + "\"\n";
      env += "V" + n + " = \"x\"\n";
      tasks += "[task.t" + n + "]\ncommand = \"x\"\n";
      files += "[[file]]\npath = \"f" + n + "\"\ncontent = \"\"\n";
    }
  }
  EXPECT_EQ(outcome(with_app(mounts)), "ok");
  EXPECT_EQ(outcome(with_app(mounts + "[[app.mount]]\nsource = \"s\"\ntarget = \"/t\"\n")),
            "app declares more than 128 mounts");
  EXPECT_EQ(outcome(with_app("[app.environment]\n" + env)), "ok");
  // The env entries close the text, so EXTRA falls into the same table and becomes entry 129.
  EXPECT_EQ(outcome(with_app("[app.environment]\n" + env + "EXTRA = \"x\"\n")),
            "app.environment declares more than 128 entries");
  EXPECT_EQ(outcome(with_app("", tasks)), "ok");
  EXPECT_EQ(outcome(with_app("", tasks + "[task.extra]\ncommand = \"x\"\n")),
            "setup document declares more than 128 tasks");
  EXPECT_EQ(outcome(with_app("", files)), "ok");
  EXPECT_EQ(outcome(with_app("", files + "[[file]]\npath = \"g\"\ncontent = \"\"\n")),
            "setup document declares more than 128 companion files");
  // One byte more, 16385, is refused in Refusals.
  EXPECT_EQ(outcome(with_app("[app.environment]\nA = \"" + std::string(16384, 'x') + "\"\n")), "ok");
  // A target may be the root or contain a "." segment, although a trailing slash or an empty
  // segment is refused; sources may be "." or begin with "./".
  EXPECT_EQ(outcome(with_app("[[app.mount]]\nsource = \".\"\ntarget = \"/\"\n[[app.mount]]\nsource = \"./src\"\n"
                             "target = \"/a/./b\"\n")),
            "ok");
  EXPECT_EQ(outcome(with_app("[[app.mount]]\nsource = \"a\"\ntarget = \"/proc/sys\"\n")), "ok");
  // "@sha256:" is 8 bytes and the digest 64, so 72 in all; the 440-letter name brings the image to
  // exactly 512.
  EXPECT_EQ(outcome("version = 1\n[app]\nimage = \"" + std::string(512 - 72, 'a') + "@sha256:" + kHex + "\"\n"), "ok");
}

TEST(SetupLocator, Classification) {
  struct Case {
    std::string text;
    std::string want;  // "local", "https" or the message
  } cases[] = {
      {"setup.toml", "local"},
      {"./env/setup.toml", "local"},
      {"/abs/setup.toml", "local"},
      {"dir/a:b", "local"},
      {"C:/x/setup.toml", "local"},
      {"C:\\setup.toml", "local"},
      {".x:y", "local"},
      {"C:setup.toml", "unsupported remote setup config scheme; only https is allowed"},
      {"file:setup.toml", "unsupported remote setup config scheme; only https is allowed"},
      {"mailto:x", "unsupported remote setup config scheme; only https is allowed"},
      {"9p:x", "unsupported remote setup config scheme; only https is allowed"},
      {"https://example.com/env/setup.toml?ref=1", "https"},
      {"https://example.com", "https"},
      {"https://example.com/a@b", "https"},
      {"http://example.com", "unsupported remote setup config scheme \"http\"; only https is allowed"},
      {"HTTPS://example.com", "unsupported remote setup config scheme \"HTTPS\"; only https is allowed"},
      {"://x", "unsupported remote setup config scheme \"\"; only https is allowed"},
      {"dir/x://y", "unsupported remote setup config scheme \"dir/x\"; only https is allowed"},
      {"C://x", "unsupported remote setup config scheme \"C\"; only https is allowed"},
      {"https:///x", "HTTPS setup config URL needs a host and must not contain credentials or a fragment"},
      {"https://user@example.com/x", "HTTPS setup config URL needs a host and must not contain credentials or a fragment"},
      {"https://example.com/x#frag", "HTTPS setup config URL needs a host and must not contain credentials or a fragment"},
      {"", "setup config locator is empty, oversized, or contains whitespace/control characters"},
      {"a ", "setup config locator is empty, oversized, or contains whitespace/control characters"},
      {"a\n", "setup config locator is empty, oversized, or contains whitespace/control characters"},
      {"a\x7f", "setup config locator is empty, oversized, or contains whitespace/control characters"},
      {std::string(8192, 'a'), "local"},
      {std::string(8193, 'a'), "setup config locator is empty, oversized, or contains whitespace/control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto loc = parse_setup_config_locator(c.text);
    std::string got;
    // The error is looked at first, as the result may be dereferenced only when it holds a
    // locator. "changed" matches no row, so a locator that is not handed back byte for byte fails
    // the test.
    if (!loc) got = loc.error().message;
    else if (const auto* l = std::get_if<LocalLocator>(&*loc)) got = l->path == c.text ? "local" : "changed";
    else got = std::get<HttpsLocator>(*loc).url == c.text ? "https" : "changed";
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vorn_core::setup
