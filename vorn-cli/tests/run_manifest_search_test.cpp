// The upward search of `vorn run` for vorn.toml uses only a manifest that
// the user owns, in directories the user owns, none writable by others: the
// real program refuses any other, naming the path and why, before it starts
// or asks a daemon.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "verb_run.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::run_vorn;

constexpr std::string_view kManifest = "[stack.web]\nimage = \"x@sha256:" "0000000000000000000000000000000000000000000000000000000000000000\"\n"
                                       "[task.t]\nstack = \"web\"\ncmd = \"true\"\n";

// Whether the user's primary group bears the user's name, as a group
// made for the user alone does.
bool own_group_is_private() {
  const passwd* me = ::getpwuid(::geteuid());
  const group* g = me != nullptr ? ::getgrgid(me->pw_gid) : nullptr;
  return g != nullptr && std::string(g->gr_name) == me->pw_name && (g->gr_mem == nullptr || *g->gr_mem == nullptr);
}

TEST(RunManifestSearch, RefusesManifestsOthersCouldHavePlanted) {
  struct Case {
    std::string name;
    fs::perms shared_dir;   // the directory that holds vorn.toml, above the current one
    fs::perms manifest;
    bool foreign_owner;     // vorn.toml owned by another user (needs root to arrange)
    std::string why;        // empty: accepted
    bool shared_group = false;  // the manifest and its directory in another group (needs root)
  };
  const std::vector<Case> cases = {
      {"world-writable directory", fs::perms(0777), fs::perms(0644), false, "is writable by other users"},
      {"sticky shared directory", fs::perms(01777), fs::perms(0644), false, "is writable by other users"},
      {"world-writable manifest", fs::perms(0755), fs::perms(0666), false, "is writable by other users"},
      {"foreign manifest", fs::perms(0755), fs::perms(0644), true, "is owned by another user"},
      {"own manifest", fs::perms(0755), fs::perms(0644), false, ""},
      {"group-writable manifest, another group", fs::perms(0755), fs::perms(0664), false,
       "is writable by other users: its group nogroup may hold them", true},
      {"group-writable directory, another group", fs::perms(0775), fs::perms(0644), false,
       "is writable by other users: its group nogroup may hold them", true},
      {"group-writable manifest and directory, the user's own group", fs::perms(0775), fs::perms(0664), false, ""},
  };
  for (const auto& c : cases) {
    if ((c.foreign_owner || c.shared_group) && ::geteuid() != 0) continue;  // only root can give a file away
    if (c.why.empty() && c.shared_dir == fs::perms(0775) && !own_group_is_private()) continue;
    vorn_test::TempDir tmp;
    const fs::path shared = tmp.path() / "shared";
    const fs::path cwd = shared / "project" / "sub";
    fs::create_directories(cwd);
    cli_test::write_file(shared / "vorn.toml", std::string(kManifest), c.manifest);
    fs::permissions(shared / "vorn.toml", c.manifest);
    fs::permissions(shared, c.shared_dir);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown((shared / "vorn.toml").c_str(), 65534, 65534), 0);
    }
    if (c.shared_group) {
      ASSERT_EQ(::chown((shared / "vorn.toml").c_str(), ::geteuid(), 65534), 0);
      ASSERT_EQ(::chown(shared.c_str(), ::geteuid(), 65534), 0);
    }
    const auto why = vorn_native::run::untrusted_manifest(shared / "vorn.toml", cwd);
    if (c.why.empty()) {
      EXPECT_FALSE(why) << c.name << ": " << why.value_or("");
      continue;
    }
    ASSERT_TRUE(why) << c.name;
    EXPECT_NE(why->find(c.why), std::string::npos) << c.name << ": " << *why;
    cli_test::Options o;
    o.cwd = cwd;
    const auto ran = run_vorn({"run", "--task", "t", "--state-dir", (tmp.path() / "state").string()}, o);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_NE(ran.err.find("vorn run: the manifest " + (shared / "vorn.toml").string() +
                           " found by the upward search is not used: "),
              std::string::npos)
        << c.name << ": " << ran.err;
    EXPECT_NE(ran.err.find(c.why), std::string::npos) << c.name << ": " << ran.err;
    EXPECT_FALSE(fs::exists(tmp.path() / "state")) << c.name << ": no daemon was asked";
    fs::permissions(shared, fs::perms(0755));
  }
}

// An access ACL can let another user write where the mode bits alone would
// not say so (`-rw-rw-r--+`): write granted through a named user or group
// entry, and not taken away by the mask, is refused like a group- or
// world-writable entry; a masked or read-only entry is not.
TEST(RunManifestSearch, RefusesManifestsOthersCanWriteThroughAnAcl) {
  if (std::system("command -v setfacl >/dev/null 2>&1") != 0) GTEST_SKIP() << "setfacl (package acl) is not installed";
  struct Case {
    std::string name;
    std::string on;     // "manifest" or "dir": the entry whose ACL is set
    std::string acl;    // setfacl -m argument
    std::string why;    // empty: accepted
  };
  const std::string me = std::to_string(::geteuid());
  const std::vector<Case> cases = {
      {"another user may write the manifest", "manifest", "u:65534:rw", "is writable by other users"},
      {"another user may write the directory", "dir", "u:65534:rwx", "is writable by other users"},
      {"another group may write the manifest", "manifest", "g:65534:rw", "is writable by other users"},
      {"another group may write the directory", "dir", "g:65534:rwx", "is writable by other users"},
      {"another user's write is masked", "manifest", "u:65534:rw,m::r", ""},
      {"another user may only read", "manifest", "u:65534:r", ""},
      {"another user may only enter the directory", "dir", "u:65534:rx", ""},
  };
  const bool private_group = own_group_is_private();
  for (const auto& c : cases) {
    vorn_test::TempDir tmp;
    const fs::path shared = tmp.path() / "shared";
    const fs::path cwd = shared / "project" / "sub";
    fs::create_directories(cwd);
    fs::permissions(shared, fs::perms(0755));
    cli_test::write_file(shared / "vorn.toml", std::string(kManifest), fs::perms(0644));
    fs::permissions(shared / "vorn.toml", fs::perms(0644));
    const fs::path target = c.on == "dir" ? shared : shared / "vorn.toml";
    const std::string cmd = "setfacl -m '" + c.acl + "' '" + target.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the file system of " << tmp.path() << " keeps no ACLs";
    // With a named entry the mode's group bits show the mask: a group that
    // may hold others is refused on those alone, before the ACL is read.
    const auto why = vorn_native::run::untrusted_manifest(shared / "vorn.toml", cwd);
    if (c.why.empty()) {
      EXPECT_FALSE(why) << c.name << ": " << why.value_or("");
      continue;
    }
    ASSERT_TRUE(why) << c.name;
    EXPECT_NE(why->find(target.string() + " " + c.why), std::string::npos) << c.name << ": " << *why;
    if (private_group) {
      EXPECT_NE(why->find("its ACL lets"), std::string::npos) << c.name << ": " << *why;
    }
    cli_test::Options o;
    o.cwd = cwd;
    const auto ran = run_vorn({"run", "--task", "t", "--state-dir", (tmp.path() / "state").string()}, o);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_NE(ran.err.find("vorn run: the manifest " + (shared / "vorn.toml").string() +
                           " found by the upward search is not used: " + target.string() + " " + c.why),
              std::string::npos)
        << c.name << ": " << ran.err;
    EXPECT_FALSE(fs::exists(tmp.path() / "state")) << c.name << ": no daemon was asked";
  }
}

}  // namespace
