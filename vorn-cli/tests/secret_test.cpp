// `vorn secret`, checked as files: owner-only directories and file, atomic
// replacement, the value never shown back, and the status rows.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run_vorn;

// Uses lstat, so a symlink is reported as itself and not as its target. The mask 07777 drops the
// file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails
// when one of those is set. If lstat fails, the test is marked failed and the zeroed struct gives
// mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Secret, SetStoresOwnerOnlyAndTrimsLineEnds) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  // LF, CRLF and no line end must all give the same file, the token and exactly one newline. The
  // state directory is shared, so the second and third rounds replace a secret that already
  // exists.
  for (const std::string input : {"tok_123\n", "tok_123\r\n", "tok_123"}) {
    const auto r = run_vorn({"secret", "set", "github_token", "--state-dir", sd.string()}, {.stdin_text = input});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stored secret github_token in " + (sd / "secrets").string() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cli_test::read_file(sd / "secrets" / "github_token"), "tok_123\n");
    EXPECT_EQ(mode_of(sd / "secrets"), 0700u);
    EXPECT_EQ(mode_of(sd / "secrets" / "github_token"), 0600u);
  }
  // No temporary file is left beside it.
  std::size_t entries = 0;
  // The comparison adds 1 for each name other than github_token, so a leftover of any of the three
  // rounds shows up in the count.
  for (const auto& e : fs::directory_iterator(sd / "secrets")) entries += e.path().filename() != "github_token";
  EXPECT_EQ(entries, 0u);

  const auto status = run_vorn({"secret", "status", "--state-dir", sd.string()});
  EXPECT_EQ(status.out, "github_token\tpresent\n");
  EXPECT_EQ(status.out.find("tok_123"), std::string::npos);
  const auto listed = run_vorn({"secret", "list", "--state-dir", sd.string(), "--json"});
  EXPECT_EQ(listed.status, 0);
  // The match is on exact bytes: compact JSON with its keys in alphabetical order, and a null
  // reason for a secret that is present.
  EXPECT_EQ(listed.out, "{\"secrets\":[{\"env\":\"GITHUB_TOKEN\",\"name\":\"github_token\",\"reason\":null,"
                        "\"status\":\"present\"}]}\n");

  const auto removed = run_vorn({"secret", "remove", "github_token", "--state-dir", sd.string()});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed secret github_token\n");
  EXPECT_FALSE(fs::exists(sd / "secrets" / "github_token"));
  // Removing what is not stored is no failure.
  EXPECT_EQ(run_vorn({"secret", "remove", "github_token", "--state-dir", sd.string()}).status, 0);
  // A known secret keeps its row when nothing is stored; the row turns to missing instead of
  // vanishing.
  EXPECT_EQ(run_vorn({"secret", "status", "--state-dir", sd.string()}).out, "github_token\tmissing\n");
}

TEST(Secret, RefusedValuesAndNamesLeaveNothingBehind) {
  vorn_test::TempDir tmp;
  const std::string sd = (tmp.path() / "state").string();
  // `args` goes between "secret" and the --state-dir option, `input` is fed to stdin, and `err` is
  // the whole expected stderr, not a part of it.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // The order of the checks shows in the messages. "\r\n\n" trims to nothing and counts as empty;
  // the no-break space (C2 A0) counts as whitespace; the zero-width space and the byte order mark
  // are valid UTF-8 and not whitespace, so they fall to the ASCII rule. When editing rows, note
  // that a \x escape swallows every hex digit after it: "\xa0x" and "\xbfghp_abc" work because x
  // and g are not hex digits.
  const std::vector<Case> cases = {
      {{"set", "github_token"}, "", "vorn secret: secret value is empty\n"},
      {{"set", "github_token"}, "\r\n\n", "vorn secret: secret value is empty\n"},
      {{"set", "github_token"}, "two words\n", "vorn secret: secret value must be a single token without whitespace\n"},
      {{"set", "github_token"}, "tab\there", "vorn secret: secret value must be a single token without whitespace\n"},
      {{"set", "github_token"}, "nbsp\xc2\xa0x", "vorn secret: secret value must be a single token without whitespace\n"},
      {{"set", "github_token"}, "\xff\xfe", "vorn secret: secret value is not UTF-8\n"},
      {{"set", "github_token"}, "\xe2\x80\x8b\n", "vorn secret: secret value may hold only ASCII letters, digits and punctuation\n"},
      {{"set", "github_token"}, "\xef\xbb\xbfghp_abc", "vorn secret: secret value may hold only ASCII letters, digits and punctuation\n"},
      {{"set", "github_token"}, std::string(4097, 'a'), "vorn secret: secret value is too large\n"},
      {{"set", "npm_token"}, "x", "vorn secret: unknown secret \"npm_token\"; known secrets: github_token\n"},
      {{"remove", "npm_token"}, "", "vorn secret: unknown secret \"npm_token\"; known secrets: github_token\n"},
  };
  for (const auto& c : cases) {
    auto args = std::vector<std::string>{"secret"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--state-dir", sd});
    const auto r = run_vorn(args, {.stdin_text = c.input});
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // One look after the loop covers every row, since they share the directory. It must come before
  // the 4096-byte value below, which is stored and creates this file.
  EXPECT_FALSE(fs::exists(fs::path(sd) / "secrets" / "github_token"));
  // The largest value is accepted.
  EXPECT_EQ(run_vorn({"secret", "set", "github_token", "--state-dir", sd}, {.stdin_text = std::string(4096, 'a')}).status, 0);
}

TEST(Secret, FromGh) {
  vorn_test::TempDir tmp;
  const std::string sd = (tmp.path() / "state").string();
  // Expected at the start of stderr in all three runs, the two failing ones included, so the
  // warning does not depend on gh giving a token.
  const std::string warning =
      "vorn secret: warning: `gh auth token` is usually a long-lived OAuth token with repo/workflow scopes; every "
      "workflow step run locally can act with it. Prefer a fine-grained token with no scopes.\n";
  // This directory is the whole PATH of the first two runs, so a gh installed on the machine
  // cannot answer in place of the script.
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // No gh anywhere on PATH.
  auto missing = run_vorn({"secret", "set", "github_token", "--from-gh", "--state-dir", sd},
                          {.env = {{"PATH", bin.string()}}});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, warning + "vorn secret: `gh` is unavailable\n");
  // A gh that is logged out.
  cli_test::write_file(bin / "gh", "#!/bin/sh\necho 'not logged in' >&2\nexit 1\n", fs::perms(0755));
  auto failed = run_vorn({"secret", "set", "github_token", "--from-gh", "--state-dir", sd},
                         {.env = {{"PATH", bin.string()}}});
  // The comparison is exact, so the script's own "not logged in" must not reach the user's stderr.
  EXPECT_EQ(failed.err, warning + "vorn secret: `gh auth token` failed; run `gh auth login` first\n");
  EXPECT_EQ(failed.status, 2);
  // A gh that answers; its arguments must be exactly "auth token".
  cli_test::write_file(bin / "gh",
                       "#!/bin/sh\n[ \"$1 $2 $#\" = 'auth token 2' ] || exit 9\necho gho_from_gh\n", fs::perms(0755));
  // The script sees "auth token 2" only for those two arguments; a third would make the count 3
  // and end it with status 9. The test directory comes first in PATH, ahead of any system gh.
  auto ok = run_vorn({"secret", "set", "github_token", "--from-gh", "--state-dir", sd},
                     {.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, warning);
  EXPECT_EQ(cli_test::read_file(fs::path(sd) / "secrets" / "github_token"), "gho_from_gh\n");
}

TEST(Secret, SetMakesNewStateDirectoriesOwnerOnly) {
  vorn_test::TempDir tmp;
  // Neither "new" nor "state" exists yet, so the command has to create the parent as well, and the
  // loop below checks each level.
  const fs::path sd = tmp.path() / "new" / "state";
  const auto r = run_vorn({"secret", "set", "github_token", "--state-dir", sd.string()},
                          {.stdin_text = "tok_123\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const fs::path& dir : {tmp.path() / "new", sd, sd / "secrets"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
}

TEST(Secret, ALinkedSecretsDirectoryIsRefusedByEveryForm) {
  // A secrets directory that is a link is refused, and the row says why;
  // set and remove refuse it too, and nothing behind the link changes.
  vorn_test::TempDir other;
  // The file behind the link is an ordinary 0600 secret, which leaves the link itself as the
  // reason for the refusal.
  fs::create_directories(other.path() / "real");
  cli_test::write_file(other.path() / "real" / "github_token", "tok_123\n", fs::perms(0600));
  fs::create_symlink(other.path() / "real", other.path() / "secrets");
  const std::string sd = other.path().string();
  const auto status = run_vorn({"secret", "status", "--state-dir", sd, "--json"});
  // For status a refused secret is a row to report, so it exits 0; remove and set exit 2 on the
  // same directory.
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "{\"secrets\":[{\"env\":\"GITHUB_TOKEN\",\"name\":\"github_token\",\"reason\":\"secret "
                        "directory must be a real directory, not a symlink\",\"status\":\"refused\"}]}\n");
  const std::string refused = "vorn secret: secret directory must be a real directory, not a symlink\n";
  const auto removed = run_vorn({"secret", "remove", "github_token", "--state-dir", sd});
  EXPECT_EQ(removed.status, 2);
  EXPECT_EQ(removed.err, refused);
  EXPECT_EQ(removed.out, "");
  const auto set = run_vorn({"secret", "set", "github_token", "--state-dir", sd}, {.stdin_text = "tok_456\n"});
  EXPECT_EQ(set.status, 2);
  EXPECT_EQ(set.err, refused);
  // The old value shows both that remove did not delete through the link and that set did not
  // write tok_456 through it.
  EXPECT_EQ(cli_test::read_file(other.path() / "real" / "github_token"), "tok_123\n");
}

TEST(Secret, SetRefusesAStateDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "theirs";
  fs::create_directory(sd);
  // Set explicitly, because the umask may narrow the mode at creation. 0755 also differs from the
  // 0700 given to new directories, so a tightened mode would be caught at the end.
  fs::permissions(sd, fs::perms(0755));
  ASSERT_EQ(::chown(sd.c_str(), 65534, 65534), 0);
  const auto r = run_vorn({"secret", "set", "github_token", "--state-dir", sd.string()}, {.stdin_text = "tok_123\n"});
  EXPECT_EQ(r.status, 2);
  // The current user is 0 here because the test is skipped for anyone but root; 65534 is the owner
  // given by the chown above.
  EXPECT_EQ(r.err, "vorn secret: refusing directory " + sd.string() +
                       ": it is owned by user 65534, not by the current user 0; it was left unchanged\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(sd / "secrets"));
  EXPECT_EQ(mode_of(sd), 0755u);
}

}  // namespace
