// config.toml: defaults, every field, the array forms, the fault texts with
// their report, and read failures on real files in a temp dir.

#include "vorn_service/ci/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace vorn_service::ci::config {
namespace {

// The last line of a report: the message.
std::string message_of(const std::string& report) { return report.substr(report.rfind('\n') + 1); }

// Each text is parsed and the whole CiConfig compared with ==, so a case checks the fields its
// text leaves out, which must keep their defaults, as well as those it sets.
TEST(CiConfig, ReadsSettings) {
  struct Case {
    const char* text;
    CiConfig want;
  };
  CiConfig all;
  // The aggregates are filled by position, here enabled then port, so reordering the members would
  // change what these lines mean. 65535 is the top of the port's u16 range; FaultMessages shows
  // 65536 refused.
  all.ui = {true, 65535};
  all.widget = {AutoLaunch::OnActivity, {"example.org"}};
  all.engine = {0, 20, StorageBacking::Memory, 4, 100, false};
  // The file writes spares as the integer 0 or 1 while the struct holds a bool, so spares = 0 must
  // arrive as false.
  CiConfig no_spare;
  no_spare.engine.spares = false;
  // In the array form values go to the fields by position and trailing ones may be left out:
  // [true] sets enabled and leaves the port at its default, and five engine values leave spares
  // true. Too short an array is still a fault, as [1, 2] for the engine shows in FaultMessages.
  CiConfig arrays;
  arrays.ui.enabled = true;
  arrays.engine = {1, 2, StorageBacking::Disk, 3, 4, true};
  CiConfig hosted;
  hosted.hosted_service = {"https://git.example.com:8443", "pages.example.com"};
  const Case cases[] = {
      {"", CiConfig{}},
      {"[ui]\n[widget]\n[engine]\n", CiConfig{}},
      {"[engine]\ncpus = 2\n", [] { CiConfig c; c.engine.cpus = 2; return c; }()},
      {"[ui]\nenabled = true\nport = 65535\n[widget]\nauto_launch = \"on-activity\"\nexternal_hosts = [\"example.org\"]\n"
       "[engine]\nmemory_gib = 0\nstorage_gib = 20\nstorage = \"memory\"\ncpus = 4\npids = 100\nspares = 0\n",
       all},
      {"engine = { spares = 0 }", no_spare},
      {"ui = [true]\nengine = [1, 2, \"disk\", 3, 4]\n", arrays},
      {"[hosted_service]\nweb_origin = \"https://git.example.com:8443\"\npages_domain = \"pages.example.com\"\n",
       hosted},
      {"[hosted_service]\n", CiConfig{}},
  };
  // The defaults are spelled out here because the cases that expect CiConfig{} compare one default
  // with another and would pass whatever it was.
  EXPECT_EQ(CiConfig{}.hosted_service.web_origin, "https://github.com");
  EXPECT_EQ(CiConfig{}.hosted_service.pages_domain, "github.io");
  for (const auto& c : cases) {
    auto got = parse(c.text);
    // This has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << "\n" << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CiConfig, FaultMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Two layers of checks show in the spares cases: 300 does not fit a u8 and gets the general
  // integer message, while 2 fits and is refused by the field's own 0 or 1 rule, whose message
  // names the table. Lists of two names read "expected a or b", longer ones "expected one of", so
  // adding a field to a table changes the text expected here.
  const Case cases[] = {
      {"[engine]\nspares = 2\n", "[engine] spares must be 0 or 1, not 2"},
      {"[engine]\nspares = 300\n", "invalid value: integer `300`, expected u8"},
      {"[engine]\nspares = true\n", "invalid type: boolean `true`, expected u8"},
      {"[ui]\nport = 65536\n", "invalid value: integer `65536`, expected u16"},
      {"[ui]\nport = -1\n", "invalid value: integer `-1`, expected u16"},
      {"[ui]\nport = 1.5\n", "invalid type: floating point `1.5`, expected u16"},
      {"[ui]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[engine]\nmemory_gib = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[widget]\nauto_launch = \"Always\"\n", "unknown variant `Always`, expected one of `always`, `on-activity`, `never`"},
      {"[engine]\nstorage = \"ssd\"\n", "unknown variant `ssd`, expected `disk` or `memory`"},
      {"[engine]\ncpu = 2\n",
       "unknown field `cpu`, expected one of `memory_gib`, `storage_gib`, `storage`, `cpus`, `pids`, `spares`"},
      {"[ui]\nenable = true\n", "unknown field `enable`, expected `enabled` or `port`"},
      {"[dashboard]\n", "unknown field `dashboard`, expected one of `ui`, `widget`, `engine`, `hosted_service`"},
      {"[hosted_service]\norigin = \"https://x.org\"\n",
       "unknown field `origin`, expected `web_origin` or `pages_domain`"},
      {"[hosted_service]\nweb_origin = \"https://GitHub.com/\"\n",
       "[hosted_service] web_origin must be \"https://\" and a lower-case host name with an optional port, not "
       "\"https://GitHub.com/\""},
      {"[hosted_service]\npages_domain = \"x'; rm -rf ~; '\"\n",
       "[hosted_service] pages_domain must be a lower-case host name, not \"x'; rm -rf ~; '\""},
      {"[hosted_service]\npages_domain = 1\n", "invalid type: integer `1`, expected a string"},
      {"[widget]\nexternal_hosts = [\"a\", 1]\n", "invalid type: integer `1`, expected a string"},
      {"[widget]\nexternal_hosts = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {"ui = 5\n", "invalid type: integer `5`, expected struct UiConfig"},
      {"engine = [1, 2]\n", "invalid length 2, expected struct EngineConfig with 6 elements"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    ASSERT_FALSE(got) << c.text;
    // Only the text after the last newline is compared, so a message must stay on one line for
    // this check to see all of it.
    EXPECT_EQ(message_of(got.error()), c.message) << got.error();
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test
    // that leaves line and column open.
    EXPECT_EQ(got.error().rfind("TOML parse error at line ", 0), 0u) << got.error();
  }
}

// The host settings end up in the shell scripts of a run's rewritten
// workflows, so only the known-good forms pass.
TEST(CiConfig, HostSettingsTakeOnlyPlainHostNames) {
  // 63 bytes is the longest label accepted; the case that adds one more "a" makes it 64 and must
  // fail.
  const std::string long_label(63, 'a');
  // Each value goes through both validators. No row expects true twice: a bare host is not an
  // origin, and an origin, with its scheme, is not a host name.
  const struct {
    std::string value;
    bool host;
    bool origin;
  } cases[] = {
      {"github.io", true, false},
      {"pages.example-1.org", true, false},
      {"localhost", true, false},
      {long_label + ".io", true, false},
      {long_label + "a.io", false, false},
      {"https://github.com", false, true},
      {"https://127.0.0.1", false, true},
      {"https://git.example.com:1", false, true},
      {"https://git.example.com:65535", false, true},
      {"https://git.example.com:65536", false, false},
      {"https://git.example.com:0", false, false},
      {"https://git.example.com:0443", false, false},
      {"https://git.example.com:", false, false},
      {"https://git.example.com/", false, false},
      {"https://git.example.com/path", false, false},
      {"https://user@git.example.com", false, false},
      {"https://git.example.com?x", false, false},
      {"http://git.example.com", false, false},
      {"HTTPS://git.example.com", false, false},
      {"https://", false, false},
      {"", false, false},
      {"GitHub.io", false, false},
      {"-a.io", false, false},
      {"a-.io", false, false},
      {"a..io", false, false},
      {".io", false, false},
      {"io.", false, false},
      {"a_b.io", false, false},
      {"a b.io", false, false},
      {"a.io'", false, false},
      {"a.io\n", false, false},
      {"*.io", false, false},
      {"\xc3\xa9.io", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_host_name(c.value), c.host) << c.value;
    EXPECT_EQ(valid_web_origin(c.value), c.origin) << c.value;
  }
  // 253 bytes is the most.
  EXPECT_FALSE(valid_host_name(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(62, 'd')));
  // Three labels of 63 bytes and three dots make 192, so a last label of 61 gives 253 and the 62
  // above gives 254. No label is over 63, so the total length alone decides.
  EXPECT_TRUE(valid_host_name(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd')));
}

TEST(CiConfig, ReportShowsTheLineAndCarets) {
  auto got = parse("[ui]\nenabled = true\nport = 65536\n");
  ASSERT_FALSE(got);
  // The column counts from 1: "port = " fills columns 1 to 7, so the value starts at 8, and the
  // five carets cover its five digits.
  EXPECT_EQ(got.error(),
            "TOML parse error at line 3, column 8\n"
            "  |\n"
            "3 | port = 65536\n"
            "  |        ^^^^^\n"
            "invalid value: integer `65536`, expected u16");
  // For a syntax fault only the line is pinned; the prefix ends before the column number.
  auto syntax = parse("[ui]\nenabled = true\nport = = 1\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().rfind("TOML parse error at line 3, column ", 0), 0u) << syntax.error();
}

TEST(CiConfig, LoadFromTheStateDirectory) {
  vorn_test::TempDir dir;
  // A directory without config.toml and a directory that does not exist both mean defaults, not an
  // error.
  EXPECT_EQ(*load(dir.path()), CiConfig{});
  EXPECT_EQ(*load(dir.path() / "missing"), CiConfig{});
  const auto file = dir.path() / "config.toml";
  // The temporary stream is closed at the end of the statement, so load sees the full text.
  // Opening it again truncates the file, so each write replaces the one before.
  std::ofstream(file) << "[ui]\nenabled = true\n";
  EXPECT_TRUE(load(dir.path())->ui.enabled);
  std::ofstream(file) << "[ui]\nport = 70000\n";
  // A parse fault from load is the report of parse with the file's path and a colon in front.
  EXPECT_EQ(load(dir.path()).error().rfind(file.string() + ": TOML parse error at line 2, column 8\n", 0), 0u);
  // The byte 0xff cannot occur in UTF-8. It sits in a TOML comment, so the refusal has to come
  // from the encoding check and carries no line or column.
  std::ofstream(file, std::ios::binary) << "[ui]\n# \xff\n";
  EXPECT_EQ(load(dir.path()).error(), file.string() + ": stream did not contain valid UTF-8");
  std::filesystem::remove(file);
  // The regular file is removed first because a directory cannot be created over it. Something
  // that exists under the name but cannot be read is an error, unlike a missing file.
  std::filesystem::create_directory(file);
  EXPECT_EQ(load(dir.path()).error(), file.string() + ": Is a directory");
  std::filesystem::remove(file);
  // Root is not held back by permission bits and would read the file in spite of mode 0, so this
  // part runs for other users only.
  if (geteuid() != 0) {
    std::ofstream(file) << "";
    ::chmod(file.c_str(), 0);
    // The file is empty and would give the defaults if it could be read, so the error can come
    // only from the refused open.
    EXPECT_EQ(load(dir.path()).error(), file.string() + ": Permission denied");
  }
}

}  // namespace
}  // namespace vorn_service::ci::config
