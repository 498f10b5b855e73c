// The command handle as a value, its spawn specification, the error texts and
// the census read judgement; and the blocking captures on real children.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn_engine/docker_engine.hpp"

namespace {

using vorn_engine::CommandError;
using vorn_engine::CommandLimits;
using vorn_engine::CommandResult;
using vorn_engine::DockerEngine;
using vorn_base::IoError;
using vorn_base::IoErrorKind;

TEST(DockerEngineHandle, DerivedHandlesShareNothing) {
  // with_args() extends a copy, so base keeps one argument while a and b each grow from it. With a
  // shared list, b would also carry the "ls" of a.
  const DockerEngine base = DockerEngine::docker().with_args({"container"});
  const DockerEngine a = base.with_args({"ls"});
  const DockerEngine b = base.with_args(std::vector<std::string>{"inspect", "x"});
  EXPECT_EQ(base.args(), (std::vector<std::string>{"container"}));
  EXPECT_EQ(a.args(), (std::vector<std::string>{"container", "ls"}));
  EXPECT_EQ(b.args(), (std::vector<std::string>{"container", "inspect", "x"}));
  EXPECT_EQ(base.program(), "docker");
  EXPECT_TRUE(base.env_pairs().empty());
  EXPECT_FALSE(base.cwd());
}

TEST(DockerEngineHandle, SpecCarriesArgsCwdAndRepeatedEnvInOrder) {
  // A repeated variable is kept as another pair and does not replace the first, so three env()
  // calls give three pairs.
  DockerEngine e = DockerEngine::docker().with_args({"ps"}).env("A", "1").env("A", "2").env("B", "x");
  auto plain = e.spec();
  EXPECT_FALSE(plain.working_dir);
  e.current_dir("/tmp");
  auto spec = e.spec();
  EXPECT_EQ(spec.program, "docker");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"ps"}));
  ASSERT_TRUE(spec.working_dir);
  EXPECT_EQ(*spec.working_dir, "/tmp");
  const std::vector<std::pair<std::string, std::string>> env = {{"A", "1"}, {"A", "2"}, {"B", "x"}};
  EXPECT_EQ(spec.env_pairs, env);
  EXPECT_FALSE(spec.env_clear);
  EXPECT_TRUE(spec.create_process_group);
  EXPECT_EQ(spec.stdin, hosket_api::process_adapter::StdioMode::Null);
  EXPECT_EQ(spec.stdout, hosket_api::process_adapter::StdioMode::Piped);
  EXPECT_EQ(spec.stderr, hosket_api::process_adapter::StdioMode::Piped);
  EXPECT_EQ(spec.lifetime, hosket_api::process_adapter::ProcessLifetime::spawner());
}

// The text is a sentence for the kind plus at most one suffix. " and was reaped" needs the reaped
// flag, and a cleanup failure takes its place: consumer_closed(true) with "kill failed" loses the
// reaped part. An io error stands alone, without the Docker CLI prefix.
TEST(CommandErrorText, EveryKindAndCleanupSuffix) {
  const IoError enoent = IoError::custom(IoErrorKind::NotFound, "No such file or directory (os error 2)");
  struct Case {
    CommandError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {CommandError::spawn(enoent), "Docker CLI could not start: No such file or directory (os error 2)"},
      {CommandError::deadline_exceeded(), "Docker CLI exceeded its deadline"},
      {CommandError::deadline_exceeded(true), "Docker CLI exceeded its deadline and was reaped"},
      {CommandError::cancelled(true), "Docker CLI was cancelled and was reaped"},
      {CommandError::output_limit_exceeded(1048576), "Docker CLI output exceeded 1048576 bytes"},
      {CommandError::incomplete("StdoutAbandoned", true),
       "Docker CLI output did not complete cleanly: StdoutAbandoned and was reaped"},
      {CommandError::consumer_too_slow(), "Docker CLI output consumer was too slow"},
      {CommandError::consumer_closed(true), "Docker CLI output consumer closed and was reaped"},
      {CommandError::io(IoError::custom(IoErrorKind::Other, "boom")), "boom"},
      {with_cleanup(CommandError::consumer_closed(true), "kill failed"),
       "Docker CLI output consumer closed; cleanup failed: kill failed"},
      {with_cleanup(CommandError::deadline_exceeded(false), "wait failed"),
       "Docker CLI exceeded its deadline; cleanup failed: wait failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(CommandErrorText, WithCleanupRules) {
  const CommandError spawn = CommandError::spawn(IoError::custom(IoErrorKind::NotFound, "gone"));
  // A failed spawn left no child to kill or wait for, so the cleanup text is dropped and the error
  // comes back equal to the one passed in.
  EXPECT_EQ(with_cleanup(spawn, "ignored"), spawn);

  // A cleanup text means the child's end is not confirmed, so it turns the reaped flag from true
  // to false. A second text replaces the first; the two are not joined.
  auto failed = with_cleanup(CommandError::consumer_closed(true), "first");
  EXPECT_FALSE(failed.reaped());
  auto replaced = with_cleanup(failed, "second");
  EXPECT_EQ(replaced.cleanup_error(), "second");
  // No text leaves the reaped flag as it is and clears an earlier text.
  auto cleared = with_cleanup(CommandError::output_limit_exceeded(7, true), std::nullopt);
  EXPECT_TRUE(cleared.reaped());
  EXPECT_EQ(cleared.limit(), 7u);
  EXPECT_EQ(cleared.text(), "Docker CLI output exceeded 7 bytes and was reaped");
}

TEST(CensusRead, StatusFirstThenUtf8) {
  using vorn_engine::census_read;
  EXPECT_EQ(census_read("docker image ls --filter dangling", CommandResult{"", "", 0}).value(), "");
  EXPECT_EQ(census_read("docker system df -v", CommandResult{"{}\n", "warn", 0}).value(), "{}\n");
  // Both checks would fail here, on status 125 and on the byte 0xff, which occurs in no UTF-8
  // text. The error names the status, so the bytes are judged second.
  EXPECT_EQ(census_read("docker system df -v", CommandResult{"\xff", "", 125}).error(),
            "docker system df -v exited with 125");
  EXPECT_EQ(census_read("docker system df -v", CommandResult{"ok", "", -9}).error(),
            "docker system df -v exited with -9");
  // 0xc3 opens a two-byte sequence and needs a follower from 0x80 to 0xbf. The "(" after it is
  // 0x28, so the text is refused although the status is 0.
  EXPECT_EQ(census_read("docker system df -v", CommandResult{"a\xc3(", "", 0}).error(),
            "docker system df -v returned non-UTF-8 output");
}

TEST(DockerName, Grammar) {
  using vorn_engine::is_docker_name;
  for (const char* ok : {"a", "vorn-setup-1", "A_b.c-9", "0abc"}) EXPECT_TRUE(is_docker_name(ok)) << ok;
  // Refusing a leading dash keeps a name from being read as an option on a command line, as "-rm"
  // would be. Dot and underscore are accepted only after the first character.
  for (const char* bad : {"", "-rm", ".x", "_x", "a b", "a/b", "a=b", "--volume=/:/h"})
    EXPECT_FALSE(is_docker_name(bad)) << bad;
}

// A handle whose program prints each argument on its own line, so that the
// exact argument list of a read can be seen.
DockerEngine echo_args() { return DockerEngine::from_parts("/bin/sh", {"-c", "printf '%s\\n' \"$@\"", "sh"}); }

const CommandLimits kLimits{1 << 20, std::chrono::seconds(20)};

// A run is a result once the program has started and ended; judging its status is left to the
// caller, as census_read() does.
TEST(Capture, NonZeroStatusIsAResult) {
  auto r = DockerEngine::from_parts("/bin/sh", {"-c", "echo out; echo err >&2; exit 1"}).capture(kLimits);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->stdout, "out\n");
  EXPECT_EQ(r->stderr, "err\n");
}

// $$ is the shell's own process id, so the shell kills itself with signal 9. The negated value
// cannot be confused with an exit status, which runs from 0 to 255.
TEST(Capture, SignalDeathIsNegatedSignal) {
  auto r = DockerEngine::from_parts("/bin/sh", {"-c", "kill -9 $$"}).capture(kLimits);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, -9);
}

TEST(Capture, BoundsAndStartFailure) {
  auto slow = DockerEngine::from_parts("/bin/sleep", {"10"}).capture({1024, std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), CommandError::Kind::DeadlineExceeded);
  EXPECT_EQ(slow.error().text(), "Docker CLI exceeded its deadline");

  // 2000000 bytes pass the limit of 1048576 long before twenty seconds are over, so the size is
  // what stops this run. Output over the limit is an error and is not returned cut short.
  auto loud = DockerEngine::from_parts("/bin/sh", {"-c", "head -c 2000000 /dev/zero"})
                  .capture({1048576, std::chrono::seconds(20)});
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().text(), "Docker CLI output exceeded 1048576 bytes");

  auto missing = DockerEngine::from_parts("vorn-no-such-program-here", {}).capture(kLimits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CommandError::Kind::Spawn);
  EXPECT_TRUE(missing.error().text().starts_with("Docker CLI could not start: ")) << missing.error().text();
}

TEST(Capture, AsyncCaptureMatchesBlocking) {
  auto rt = hosket_api::async_engine::RuntimeBuilder::multi_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  const DockerEngine e = DockerEngine::from_parts("/bin/sh", {"-c", "echo hi; exit 3"});
  auto r = rt->block_on(e.capture_async(kLimits));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (CommandResult{"hi\n", "", 3}));
  auto slow = rt->block_on(
      DockerEngine::from_parts("/bin/sleep", {"10"}).capture_async({64, std::chrono::milliseconds(200)}));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), CommandError::Kind::DeadlineExceeded);
}

// Splits at each newline and drops it. For "a\nb\n" start goes from 0 to 2 to 4, which is the size
// and ends the loop, so the last newline adds no empty entry.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(CensusReads, ArgumentListsFollowTheHandlesOwn) {
  // The last "sh" of echo_args() becomes $0 of the script, so "$@" begins with the first argument
  // added later. Docker expects a global option such as "--context" ahead of the subcommand, so a
  // read must append its own words after those of the handle.
  const DockerEngine base = echo_args().with_args({"--context", "x"});
  auto df = base.system_df_verbose(kLimits);
  ASSERT_TRUE(df) << df.error().text();
  EXPECT_EQ(lines(*df), (std::vector<std::string>{"--context", "x", "system", "df", "-v", "--format", "json"}));

  auto labelled = echo_args().image_ids_with_label("com.brannoc.vorn.stack", kLimits);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(lines(*labelled), (std::vector<std::string>{"image", "ls", "-a", "-q", "--no-trunc", "--filter",
                                                        "label=com.brannoc.vorn.stack"}));
  auto dangling = echo_args().image_ids_dangling(kLimits);
  ASSERT_TRUE(dangling);
  EXPECT_EQ(lines(*dangling),
            (std::vector<std::string>{"image", "ls", "-a", "-q", "--no-trunc", "--filter", "dangling=true"}));

  // Names go after "--", each as one argument, unchanged and in order.
  auto volumes = echo_args().inspect_volumes({"-v", "a b", "x", "x"}, kLimits);
  ASSERT_TRUE(volumes);
  // "--" ends option parsing, so "-v" is taken as a volume name. "a b" comes back on one line,
  // which shows that nothing split it, and the repeated "x" is not merged.
  EXPECT_EQ(lines(*volumes), (std::vector<std::string>{"volume", "inspect", "--", "-v", "a b", "x", "x"}));
  EXPECT_EQ(base, echo_args().with_args({"--context", "x"}));  // the caller's handle is unchanged
}

TEST(CensusReads, FailuresCarryTheirLabel) {
  // The script prints the single byte 0xff, octal 377, and exits with 125. The status wins over
  // the encoding here too, and the message carries the fixed label of the read, not the /bin/sh
  // that ran.
  auto refused = DockerEngine::from_parts("/bin/sh", {"-c", "printf '\\377'; exit 125", "sh"})
                     .image_ids_dangling(kLimits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "docker image ls --filter dangling exited with 125");
  // A volume gone since the listing is left out, not a failure; any other
  // error of the same run still refuses it, and only volume inspection
  // forgives a missing name.
  const std::string found = R"(printf '[{"Name":"a"}]\n'; )";
  struct Case {
    std::string stderr_lines;
    bool read;
  };
  // The three runs print the same volume and exit with 1, so only stderr decides. Either case of
  // "no such volume" is forgiven, and b was not asked for, so the wording counts and not the name.
  // One foreign line refuses the read, and so does an empty stderr, which gives no reason for the
  // status.
  for (const Case& c : {Case{"Error response from daemon: get gone: no such volume\\nError: No such volume: b\\n", true},
                        Case{"Error response from daemon: get gone: no such volume\\npermission denied\\n", false},
                        Case{"", false}}) {
    // The text becomes a printf format inside single quotes, so a new case must not contain a
    // single quote or a stray percent sign. printf turns its \n into newlines.
    const std::string script = found + "printf '" + c.stderr_lines + "' >&2; exit 1";
    auto volumes = DockerEngine::from_parts("/bin/sh", {"-c", script, "sh"}).inspect_volumes({"a", "gone"}, kLimits);
    ASSERT_EQ(volumes.has_value(), c.read) << c.stderr_lines;
    if (c.read) EXPECT_EQ(*volumes, "[{\"Name\":\"a\"}]\n");
    else EXPECT_EQ(volumes.error().text(), "docker volume inspect exited with 1");
  }
  auto listing = DockerEngine::from_parts("/bin/sh", {"-c", "echo 'no such volume' >&2; exit 1", "sh"})
                     .image_ids_dangling(kLimits);
  EXPECT_FALSE(listing);
  auto bad = DockerEngine::from_parts("/bin/sh", {"-c", "printf '\\377'", "sh"}).system_df_verbose(kLimits);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "docker system df -v returned non-UTF-8 output");
  auto big = DockerEngine::from_parts("/bin/sh", {"-c", "head -c 40000000 /dev/zero", "sh"})
                 .system_df_verbose({vorn_engine::kCensusReadMaxBytes, vorn_engine::kCensusReadDeadline});
  ASSERT_FALSE(big);
  // The run itself failed, before there was a status to judge, so the text is that of the
  // CommandError and has no command label in front.
  ASSERT_TRUE(big.error().is_run_failure());
  EXPECT_EQ(big.error().text(), "Docker CLI output exceeded 33554432 bytes");
}

TEST(CensusReads, AnotherDiskUsageReportIsWaitedOutWithinTheDeadline) {
  // The engine refuses a second concurrent disk-usage report; ours waits for
  // the first to end. The script is busy for its first two calls.
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-df-busy-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string busy = "Error response from daemon: a disk usage operation is already running";
  // Each try is a new shell, so the number of earlier calls is kept in the file n. The calls see
  // 0, 1 and 2: the first two print the busy text and exit with 1, the third prints {}. The count
  // is written before n is tested, so busy calls are counted too.
  const std::string script = "n=$(cat '" + dir.string() + "/n' 2>/dev/null || echo 0); echo $((n+1)) > '" +
                             dir.string() + "/n'; if [ $n -lt 2 ]; then echo '" + busy +
                             "' >&2; exit 1; fi; printf '{}'";
  auto df = DockerEngine::from_parts("/bin/sh", {"-c", script, "sh"}).system_df_verbose(kLimits);
  ASSERT_TRUE(df) << df.error().text();
  EXPECT_EQ(*df, "{}");

  // An engine that stays busy ends the read at its deadline, as a failure.
  auto stuck = DockerEngine::from_parts("/bin/sh", {"-c", "echo '" + busy + "' >&2; exit 1", "sh"})
                   .system_df_verbose({1 << 20, std::chrono::milliseconds(500)});
  ASSERT_FALSE(stuck);
  // The caller gets the refusal with its status 1, not a DeadlineExceeded error, although time is
  // what ended the retries.
  EXPECT_EQ(stuck.error().text(), "docker system df -v exited with 1");
  // Any other refusal is not retried: the command runs once.
  const std::string refused = "n=$(cat '" + dir.string() + "/m' 2>/dev/null || echo 0); echo $((n+1)) > '" +
                              dir.string() + "/m'; echo 'permission denied' >&2; exit 3";
  auto other = DockerEngine::from_parts("/bin/sh", {"-c", refused, "sh"}).system_df_verbose(kLimits);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "docker system df -v exited with 3");
  std::ifstream runs(dir / "m");
  // The count stays 0 if the file is missing, so the check for 1 fails both when the script never
  // ran and when it ran again.
  int count = 0;
  runs >> count;
  EXPECT_EQ(count, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
