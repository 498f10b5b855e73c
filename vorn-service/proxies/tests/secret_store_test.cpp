// The secret store on real files: values and their rules, owner-only
// directories made at creation, and the refusals of a tampered store.
#include "vorn_service/secret_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = vorn_service::secrets;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write_file(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms(0600)) {
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

using vorn_test::read_file;

TEST(SecretStore, ValueRules) {
  struct Case {
    std::string in;
    std::string value_or_reason;
    bool ok;
  };
  const Case cases[] = {
      {"tok\n", "tok", true},
      {"tok\r\n\n\r", "tok", true},
      {" tok", "must be a single token without whitespace", false},
      {"a b", "must be a single token without whitespace", false},
      {"a\tb", "must be a single token without whitespace", false},
      {"a\nb", "must be a single token without whitespace", false},
      {"a\xc2\xa0" "b", "must be a single token without whitespace", false},
      {"a\x1b" "b", "must be a single token without whitespace", false},
      // Only visible ASCII: invisible and look-alike characters that are not
      // white space are refused too, as is any other character beyond ASCII.
      {"a\xe2\x80\x8b" "b", std::string(store::kTokenCharsReason), false},       // zero-width space
      {"\xef\xbb\xbf" "ghp_token", std::string(store::kTokenCharsReason), false},  // byte-order mark
      {"\xe2\x80\x8b\xef\xbb\xbf\n", std::string(store::kTokenCharsReason), false},
      {"a\xe2\x81\xa0" "b", std::string(store::kTokenCharsReason), false},       // word joiner
      {"a\xe2\x80\xae" "b", std::string(store::kTokenCharsReason), false},       // right-to-left override
      {"a\xc3\xa9", std::string(store::kTokenCharsReason), false},
      {"a\x7f", "must be a single token without whitespace", false},
      {"!~ghp_A.b-c/+=", "!~ghp_A.b-c/+=", true},
      {"\n\n", "is empty", false},
      {"", "is empty", false},
      {"\xff", "is not UTF-8", false},
      {std::string(4096, 'a') + "\n", std::string(4096, 'a'), true},
      {std::string(4097, 'a'), "is too large", false},
  };
  for (const auto& c : cases) {
    const auto r = store::validate_value(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in.substr(0, 20);
    EXPECT_EQ(c.ok ? *r : r.error(), c.value_or_reason) << c.in.substr(0, 20);
  }
}

TEST(SecretStore, NoDirectoryAndUnknownNames) {
  vorn_test::TempDir tmp;
  EXPECT_EQ(store::read_secret(tmp.path(), "github_token").value(), std::nullopt);
  EXPECT_TRUE(store::remove_secret(tmp.path(), "github_token"));
  const auto rows = store::secret_status(tmp.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(store::status_json(rows[0]).dump(),
            R"({"env":"GITHUB_TOKEN","name":"github_token","reason":null,"status":"missing"})");

  const std::string unknown = "unknown secret \"foo\"; known secrets: github_token";
  EXPECT_EQ(store::read_secret(tmp.path(), "foo").error(), unknown);
  EXPECT_EQ(store::write_secret(tmp.path(), "foo", "x").error(), unknown);
  EXPECT_EQ(store::remove_secret(tmp.path(), "foo").error(), unknown);
  EXPECT_EQ(store::known("a\"b\\").error(), "unknown secret \"a\\\"b\\\\\"; known secrets: github_token");
  EXPECT_EQ(store::secret_env_name("github_token"), std::optional<std::string_view>("GITHUB_TOKEN"));
  EXPECT_EQ(store::secret_env_name("foo"), std::nullopt);
  EXPECT_EQ(store::write_secret(tmp.path(), "github_token", "a b").error(),
            "secret value must be a single token without whitespace");
  EXPECT_FALSE(fs::exists(tmp.path() / "secrets"));
}

TEST(SecretStore, WriteMakesEveryNewDirectoryOwnerOnly) {
  vorn_test::TempDir tmp;
  // A permissive umask must not widen anything either.
  const mode_t old = ::umask(0);
  const fs::path sd = tmp.path() / "a" / "b" / "state";
  const auto w = store::write_secret(sd, "github_token", "tok\r\n");
  ::umask(old);
  ASSERT_TRUE(w) << w.error();
  for (const fs::path& dir : {tmp.path() / "a", tmp.path() / "a" / "b", sd, sd / "secrets"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(sd / "secrets" / "github_token"), 0600u);
  EXPECT_EQ(read_file(sd / "secrets" / "github_token"), "tok\n");
  EXPECT_EQ(store::read_secret(sd, "github_token").value(), std::optional<std::string>("tok"));

  // Existing directories are tightened to 0700, as the daemon makes its
  // state directory; a parent above is left alone.
  vorn_test::TempDir wide;
  const fs::path state = wide.path() / "state";
  fs::create_directories(state / "secrets");
  fs::permissions(wide.path(), fs::perms(0755));
  fs::permissions(state, fs::perms(0750));
  fs::permissions(state / "secrets", fs::perms(0755));
  ASSERT_TRUE(store::write_secret(state, "github_token", "tok"));
  EXPECT_EQ(mode_of(wide.path()), 0755u);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "secrets"), 0700u);
}

// A state directory the daemon would refuse holds no secret either: whoever
// may change the directory may remove or replace what is stored in it.
TEST(SecretStore, RefusesAStateDirectoryOthersControl) {
  vorn_test::TempDir tmp;
  struct Case {
    const char* what;
    fs::perms perms;
    bool foreign_owner;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"sticky and open to all", fs::perms(01777), false, "it has the sticky bit, so it is shared with other users"},
      {"writable by every user", fs::perms(0777), false, "every user may write to it"},
      {"another user's", fs::perms(0700), true, "it is owned by user 65534, not by the current user"},
  };
  for (const auto& c : cases) {
    if (c.foreign_owner && ::geteuid() != 0) continue;  // giving a directory away needs root
    const fs::path state = tmp.path() / c.what;
    fs::create_directory(state);
    fs::permissions(state, c.perms);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    }
    const auto w = store::write_secret(state, "github_token", "tok");
    ASSERT_FALSE(w) << c.what;
    EXPECT_TRUE(w.error().starts_with("refusing directory " + state.string() + ": " + c.reason)) << w.error();
    EXPECT_EQ(w.error().find("tok"), std::string::npos);
    EXPECT_FALSE(fs::exists(state / "secrets")) << c.what;
    EXPECT_EQ(mode_of(state), static_cast<mode_t>(c.perms)) << "left unchanged: " << c.what;
  }
}

TEST(SecretStore, TamperedStoreIsRefused) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path();
  ASSERT_TRUE(store::write_secret(sd, "github_token", "abc\n"));
  const fs::path file = sd / "secrets" / "github_token";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  write_file(elsewhere, "abc\n");

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"group-readable", [&] { write_file(file, "abc\n", fs::perms(0640)); },
       "secret github_token must not be group- or world-accessible (chmod 600)"},
      {"symlink inside the directory",
       [&] {
         write_file(sd / "secrets" / "other", "abc\n");
         fs::create_symlink(sd / "secrets" / "other", file);
       },
       "secret github_token must not be a symlink"},
      {"symlink elsewhere", [&] { fs::create_symlink(elsewhere, file); }, "secret github_token must not be a symlink"},
      {"directory", [&] { fs::create_directory(file); }, "secret github_token is not a regular file"},
      {"oversized", [&] { write_file(file, std::string(5000, 'a')); }, "secret github_token is too large"},
      {"only line feeds", [&] { write_file(file, "\n\n"); }, "secret github_token is empty"},
      {"inner space", [&] { write_file(file, "a b\n"); },
       "secret github_token must be a single token without whitespace"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    c.arrange();
    const auto r = store::read_secret(sd, "github_token");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    const auto rows = store::secret_status(sd);
    EXPECT_EQ(rows[0].state, store::State::Refused) << c.what;
    EXPECT_EQ(rows[0].reason, c.error) << c.what;
    fs::remove_all(file);
  }

  // Writing over a link replaces the link, never the file it points at.
  fs::create_symlink(elsewhere, file);
  ASSERT_TRUE(store::write_secret(sd, "github_token", "new"));
  EXPECT_EQ(read_file(elsewhere), "abc\n");
  EXPECT_EQ(store::read_secret(sd, "github_token").value(), std::optional<std::string>("new"));

}

// A secrets directory that is a link, or no directory at all, is refused by
// every operation, and removing never deletes through it.
TEST(SecretStore, SecretsDirectoryMustBeARealDirectory) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& state, const fs::path& elsewhere)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"link to a directory holding a secret",
       [](const fs::path& state, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         write_file(elsewhere / "github_token", "abc\n");
         fs::create_symlink(elsewhere, state / "secrets");
       },
       "secret directory must be a real directory, not a symlink"},
      {"dangling link",
       [](const fs::path& state, const fs::path& elsewhere) { fs::create_symlink(elsewhere, state / "secrets"); },
       "secret directory must be a real directory, not a symlink"},
      {"regular file", [](const fs::path& state, const fs::path&) { write_file(state / "secrets", "x"); },
       "secret directory is not a directory"},
  };
  for (const auto& c : cases) {
    vorn_test::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(state);
    fs::permissions(state, fs::perms(0700));
    c.arrange(state, elsewhere);
    EXPECT_EQ(store::read_secret(state, "github_token").error(), c.error) << c.what;
    EXPECT_EQ(store::write_secret(state, "github_token", "x").error(), c.error) << c.what;
    EXPECT_EQ(store::remove_secret(state, "github_token").error(), c.error) << c.what;
    const auto rows = store::secret_status(state);
    EXPECT_EQ(rows[0].state, store::State::Refused) << c.what;
    EXPECT_EQ(rows[0].reason, c.error) << c.what;
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(read_file(elsewhere / "github_token"), "abc\n") << "removed through " << c.what;
    }
  }
}

}  // namespace
