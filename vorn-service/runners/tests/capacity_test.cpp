/*
 * Checks how runner capacity settings are derived, parsed, described and loaded. The plain tests
 * work from tables: each row goes through a fresh or known RunnerCapacity and is compared with the
 * expected value or the full error text, so a change of wording there must be made in these tables
 * too. The loading tests share the process environment and a runners.toml in a temporary
 * directory, where variables are applied over the file and the file over the machine defaults.
 * Their fixture clears the variables before each test and restores them afterwards.
 */
#include "vorn_service/capacity.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace vorn_service {
namespace {

// Clears the capacity variables for the length of a test and puts them back.
class CapacityEnv : public ::testing::Test {
 protected:
  // A variable that loading reads but that is missing here would let the caller's environment
  // change the results of the load tests.
  static constexpr const char* kVars[] = {"VORN_RUNNER_SLOTS",  "VORN_CONTROL_SLOTS",
                                          "VORN_RUNNER_CPUS",   "VORN_RUNNER_MEMORY",
                                          "VORN_STALL_SECONDS", "VORN_DOCKER_PROXY"};
  void SetUp() override {
    for (const char* v : kVars) {
      // Variables that were not set are not saved, so TearDown can leave them unset instead of
      // setting them to an empty text.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    // All are cleared before the saved ones return; otherwise a variable that a test set, but that
    // was absent before, would live on into later tests.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Each call replaces the file. Binary mode keeps bytes as given, and the temporary stream is
  // closed at the end of the statement, so the text is on disk before load() reads it.
  void write_file(const std::string& text) {
    std::ofstream(dir_.path() / "runners.toml", std::ios::binary) << text;
  }
  vorn_test::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(CapacityDefaults, FollowParallelism) {
  struct Case {
    std::optional<std::uint64_t> parallelism;
    std::uint64_t slots, control;
  };
  // Slots are twice the parallelism and control slots half of it, each held within 2..1024. For 5
  // that is 10 and 5 / 2 = 2; for 600 it is 1200 cut to 1024, and 300. An unknown parallelism
  // gives the lower bound for both.
  const Case cases[] = {{std::nullopt, 2, 2}, {1, 2, 2},         {5, 10, 2},
                        {6, 12, 3},           {8, 16, 4},        {600, 1024, 300},
                        {5000, 1024, 1024},   {UINT64_MAX, 1024, 1024}};
  for (const auto& c : cases) {
    const auto cap = RunnerCapacity::defaults(c.parallelism);
    EXPECT_EQ(cap.slots, c.slots) << c.parallelism.value_or(0);
    EXPECT_EQ(cap.control_slots, c.control) << c.parallelism.value_or(0);
    EXPECT_EQ(cap.cpus, 4.0);
    EXPECT_FALSE(cap.memory);
    EXPECT_EQ(cap.stall_seconds, std::chrono::seconds(1800));
    EXPECT_FALSE(cap.docker_proxy);
  }
  EXPECT_EQ(RunnerCapacity::defaults(8).describe(),
            "16 runner slots x 4 CPUs, no memory limit; 4 control slots; stall teardown 1800s; "
            "docker proxy off");
}

// The defaults and the jobs view's host figure follow the processors this
// process may run on, not the machine's count (as under taskset).
TEST(CapacityDefaults, FollowTheProcessorsTheProcessMayUse) {
  // While pinned, the process may run on one processor; the pin remembers how many it was allowed
  // before.
  vorn_test::OneProcessor pin;
  ASSERT_TRUE(pin.pinned());
  if (pin.allowed() < 2) GTEST_SKIP() << "one processor: no smaller set to run on";
  // Both figures must be read before restore(), since they follow the current processor set. The
  // last expectation reads again afterwards and must see the full set.
  const auto usable = vorn_service::usable_processors();
  const auto defaults = RunnerCapacity::machine_defaults();
  pin.restore();
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(defaults, RunnerCapacity::defaults(1));
  EXPECT_EQ(vorn_service::usable_processors(), static_cast<std::uint64_t>(pin.allowed()));
}

// A slot's share never exceeds the processors there are: the engine refuses a
// larger CPU limit, so on a two-processor machine the default of 4 would make
// every container create through the job's proxy fail.
TEST(CapacityAppliedCpus, NeverAboveTheProcessors) {
  // The smaller figure applies: 4.0 on 2 processors gives 2.0, while 1.5 on 2 stays 1.5. A
  // processor count that is absent or 0 counts as unknown and leaves the configured value alone
  // rather than cutting it to zero.
  struct Case {
    double configured;
    std::optional<std::uint64_t> processors;
    double applied;
  } cases[] = {
      {4.0, 2, 2.0}, {4.0, 8, 4.0}, {1.5, 2, 1.5}, {2.0, 2, 2.0},
      {0.0, 2, 0.0},  // no limit stays no limit
      {4.0, std::nullopt, 4.0}, {4.0, 0, 4.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorn_service::applied_cpus(c.configured, c.processors), c.applied)
        << c.configured << " on " << (c.processors ? std::to_string(*c.processors) : "unknown");
}

TEST(CapacitySet, AcceptsAndRefuses) {
  struct Case {
    std::string key, value;
    std::string error;  // empty: accepted
  };
  // Shared by both slot counts. Text that is not a number, is out of range or is too long for 64
  // bits gets this same message.
  const std::string count_err = "must be a whole number in 1..=1024";
  const Case cases[] = {
      {"slots", " 8 ", ""},
      {"slots", "+8", ""},
      {"slots", "1024", ""},
      {"slots", "0", "`slots` " + count_err},
      {"slots", "1025", "`slots` " + count_err},
      {"slots", "-1", "`slots` " + count_err},
      {"slots", "2.5", "`slots` " + count_err},
      {"slots", "+", "`slots` " + count_err},
      {"slots", "", "`slots` " + count_err},
      {"slots", "99999999999999999999999", "`slots` " + count_err},
      {"control_slots", "x", "`control_slots` " + count_err},
      {"cpus", "0", ""},
      {"cpus", "1.5e0", ""},
      {"cpus", "+2", ""},
      {"cpus", "inf", "`cpus` must be within 0..=1024 (0 = no limit)"},
      {"cpus", "NaN", "`cpus` must be within 0..=1024 (0 = no limit)"},
      {"cpus", "2000", "`cpus` must be within 0..=1024 (0 = no limit)"},
      {"cpus", "-0.5", "`cpus` must be within 0..=1024 (0 = no limit)"},
      {"cpus", "four", "`cpus` must be a number of CPUs, not \"four\""},
      {"cpus", "0x10", "`cpus` must be a number of CPUs, not \"0x10\""},
      {"cpus", "a\"b\\c\x01", "`cpus` must be a number of CPUs, not \"a\\\"b\\\\c\\u{1}\""},
      {"memory", "8g", ""},
      {"memory", "0", ""},
      {"memory", "2GiB", "`memory` must be a size like 8g or 512m, not \"2GiB\""},
      {"stall_seconds", "0", ""},
      {"stall_seconds", "-5", "`stall_seconds` must be whole seconds, not \"-5\""},
      {"stall_seconds", "18446744073709551616",
       "`stall_seconds` must be whole seconds, not \"18446744073709551616\""},
      {"docker_proxy", "yes", ""},
      {"docker_proxy", "TRUE", "`docker_proxy` must be true or false"},
      {"docker_proxy", "2", "`docker_proxy` must be true or false"},
      {"Slots", "4", "unknown setting `Slots`"},
      {"runners", "4", "unknown setting `runners`"},
  };
  for (const auto& c : cases) {
    // A new object for each row keeps an accepted value from affecting the next one.
    RunnerCapacity cap;
    const auto r = cap.set(c.key, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.key << "=" << c.value << ": " << r.error();
    } else {
      // ASSERT rather than EXPECT, because error() may be read only when there is no value.
      ASSERT_FALSE(r.has_value()) << c.key << "=" << c.value;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CapacitySet, StoresValuesAndDescribesThem) {
  RunnerCapacity cap = RunnerCapacity::defaults(8);
  ASSERT_TRUE(cap.set("cpus", "0").has_value());
  // 512MB counts in powers of 1024: 512 * 1024 * 1024 = 536870912, the figure described below.
  ASSERT_TRUE(cap.set("memory", "512MB").has_value());
  ASSERT_TRUE(cap.set("stall_seconds", "0").has_value());
  ASSERT_TRUE(cap.set("docker_proxy", "on").has_value());
  EXPECT_EQ(cap.describe(),
            "16 runner slots x no CPU limit, 536870912 bytes; 4 control slots; "
            "stall teardown off; docker proxy on");
  // Rows switch the setting on first and off later, so the "off" words are seen to change a value
  // that was true.
  for (const auto& [word, on] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"on", true}, {"yes", true}, {"true", true},
           {"0", false}, {"off", false}, {"no", false}, {"false", false}}) {
    ASSERT_TRUE(cap.set("docker_proxy", word).has_value());
    EXPECT_EQ(cap.docker_proxy, on) << word;
  }
  // The text shows at most three decimals, without trailing zeros. 0.0004 thus reads "0 CPUs" and
  // not "no CPU limit", which belongs to a value of exactly zero.
  for (const auto& [value, text] : std::vector<std::pair<std::string, std::string>>{
           {"4.0", "4 CPUs"}, {"1.5", "1.5 CPUs"}, {"0.125", "0.125 CPUs"},
           {"0.0004", "0 CPUs"}}) {
    ASSERT_TRUE(cap.set("cpus", value).has_value());
    // The " x " and the comma enclose the whole figure; without them "5 CPUs" would also be found
    // in "1.5 CPUs".
    EXPECT_NE(cap.describe().find(" x " + text + ","), std::string::npos) << cap.describe();
  }
  // The limit set above is removed by 0, not stored as a limit of zero bytes.
  ASSERT_TRUE(cap.set("memory", "0").has_value());
  EXPECT_FALSE(cap.memory);
}

TEST(CapacityBytes, Sizes) {
  // Units are powers of 1024 and their case does not matter. 16777215t is the largest whole number
  // of t that fits: 16777216 is 2^24, and times 2^40 it would be 2^64, one past the 64-bit range,
  // so it stands among the refused sizes below.
  const std::pair<std::string, std::uint64_t> good[] = {
      {"8g", 8589934592ULL},  {"8G", 8589934592ULL},       {"8gb", 8589934592ULL},
      {"8 GB", 8589934592ULL}, {"512m", 536870912ULL},     {"512MB", 536870912ULL},
      {"1024", 1024},         {"1k", 1024},                {"2t", 2199023255552ULL},
      {"16777215t", 16777215ULL << 40},
  };
  for (const auto& [text, bytes] : good) {
    const auto r = parse_bytes(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, bytes) << text;
  }
  for (const std::string bad : {"2GiB", "b", "", "16777216t", "18446744073709551616", "-1g", "g"}) {
    const auto r = parse_bytes(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "`memory` must be a size like 8g or 512m, not \"" + bad + "\"");
  }
}

TEST(CapacityFile, LinesAndRefusals) {
  {
    RunnerCapacity cap;
    // Comment lines, empty lines and lines of blanks are skipped. The last line also has a
    // trailing comment and a carriage return, neither of which may end up in the value.
    ASSERT_TRUE(cap.apply_file("# capacity\n\n   \nslots = 8 # eight\r\n").has_value());
    EXPECT_EQ(cap.slots, 8u);
  }
  {
    RunnerCapacity cap;
    ASSERT_TRUE(cap.apply_file("slots = \"8\"\nslots = 3\ncontrol_slots=5").has_value());
    EXPECT_EQ(cap.slots, 3u);  // the later line wins
    EXPECT_EQ(cap.control_slots, 5u);  // last line without a line feed counts
  }
  const std::pair<std::string, std::string> bad[] = {
      {"\n# c\nmemory = '8g'\n", "runners.toml line 3: `memory` must be a scalar"},
      {"memory = [1]", "runners.toml line 1: `memory` must be a scalar"},
      {"memory = {a=1}", "runners.toml line 1: `memory` must be a scalar"},
      {"memory = \"8g\n", "runners.toml line 1: unterminated string"},
      {"memory = \"", "runners.toml line 1: unterminated string"},
      {"[runners]\nslots = 2\n", "runners.toml line 1: expected `key = value`"},
      {"slots = 2\nslots = 0\n",
       "runners.toml line 2: `slots` must be a whole number in 1..=1024"},
      {"slots = 1025", "runners.toml line 1: `slots` must be a whole number in 1..=1024"},
      {"slots = \"8 # x\"", "runners.toml line 1: unterminated string"},
      {"lanes = 2", "runners.toml line 1: unknown setting `lanes`"},
  };
  for (const auto& [text, error] : bad) {
    RunnerCapacity cap;
    const auto r = cap.apply_file(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(CapacityEnv, LoadWithoutFileOrVariablesGivesMachineDefaults) {
  const auto cap = RunnerCapacity::load(dir_.path());
  ASSERT_TRUE(cap.has_value()) << cap.error();
  EXPECT_EQ(*cap, RunnerCapacity::machine_defaults());
}

TEST_F(CapacityEnv, VariablesOverrideTheFile) {
  // The three settings follow different paths: slots is overridden by its variable, cpus keeps the
  // file's 2 because its variable is blank, and memory has no variable set at all.
  write_file("slots = 8\ncpus = 2\nmemory = 1g\n");
  ::setenv("VORN_RUNNER_SLOTS", "5", 1);
  ::setenv("VORN_RUNNER_CPUS", "   ", 1);  // blank: ignored
  ::setenv("VORN_DOCKER_PROXY", "true", 1);
  const auto cap = RunnerCapacity::load(dir_.path());
  ASSERT_TRUE(cap.has_value()) << cap.error();
  EXPECT_EQ(cap->slots, 5u);
  EXPECT_EQ(cap->cpus, 2.0);
  EXPECT_EQ(cap->memory, 1073741824u);
  EXPECT_TRUE(cap->docker_proxy);
}

TEST_F(CapacityEnv, LoadFailures) {
  ::setenv("VORN_RUNNER_SLOTS", "x", 1);
  auto cap = RunnerCapacity::load(dir_.path());
  ASSERT_FALSE(cap.has_value());
  // An error from a variable begins with the variable's name, one from the file with the file name
  // and line.
  EXPECT_EQ(cap.error(), "VORN_RUNNER_SLOTS: `slots` must be a whole number in 1..=1024");
  ::unsetenv("VORN_RUNNER_SLOTS");

  ::setenv("VORN_STALL_SECONDS", "\xff", 1);  // not valid Unicode: ignored
  // The undecodable variable must not be the error reported; loading goes on to the file and fails
  // there.
  write_file("slots = 0\n");
  cap = RunnerCapacity::load(dir_.path());
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error(), "runners.toml line 1: `slots` must be a whole number in 1..=1024");

  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The whole file is
  // refused, so the message has no line number.
  write_file("slots = \xc3\x28\n");
  cap = RunnerCapacity::load(dir_.path());
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error(), "runners.toml: stream did not contain valid UTF-8");

  // With a directory in its place the file cannot be read, which must be an error and not be taken
  // for a missing file, which is allowed.
  std::filesystem::remove(dir_.path() / "runners.toml");
  std::filesystem::create_directory(dir_.path() / "runners.toml");
  cap = RunnerCapacity::load(dir_.path());
  ASSERT_FALSE(cap.has_value());
  // rfind with position 0 tests for the prefix; the rest is the system's text and is left open.
  EXPECT_EQ(cap.error().rfind("runners.toml: ", 0), 0u) << cap.error();
}

}  // namespace
}  // namespace vorn_service
