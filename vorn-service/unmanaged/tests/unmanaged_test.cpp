// The census service against a scripted `docker` (exact JSON, a log of every
// command it was asked to run), the warning text and the acknowledgement
// file. The real engine is exercised in unmanaged_docker_test.cpp.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn_registry/registry.hpp"
#include "vorn_service/unmanaged.hpp"
#include "vorn_service/unmanaged_collector.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::unmanaged {
namespace {

namespace cu = vorn_core::unmanaged;
using vorn_engine::DockerEngine;

// A fixed creation time that lies far beyond kTtl, so every object listed with it is old enough to
// be planned whenever the test runs.
constexpr const char* kOldDocker = "2024-03-05 14:07:09 +0000 UTC";
constexpr double kTtl = 3600.0;
// Repeats the refusal text of census_service.cpp, where the constant is private to the file. A
// change of wording there must be made here too.
constexpr const char* kIncomplete =
    "the census was incomplete, so nothing was removed; an unreadable census is never a reason to delete";

// A stand-in for the docker tool: answers from files in its directory and
// appends each argument list to `log`.
constexpr const char* kFakeDocker = R"SH(#!/bin/sh
d="$FAKE_DIR"
echo "$*" >> "$d/log"
case "$1" in
  system)
    if [ -f "$d/df.rc" ]; then cat "$d/df.out" 2>/dev/null; exit "$(cat "$d/df.rc")"; fi
    cat "$d/df.json"; exit 0;;
  image)
    case "$2" in
      ls)
        case "$7" in
          label=*) key="${7#label=}"
            if [ -f "$d/label-$key.rc" ]; then exit "$(cat "$d/label-$key.rc")"; fi
            cat "$d/label-$key.txt" 2>/dev/null; exit 0;;
          dangling=true) cat "$d/dangling.txt" 2>/dev/null; exit 0;;
        esac;;
      inspect) cat "$d/recheck-$6" 2>/dev/null || printf 'null\t0\n'; exit 0;;
    esac;;
  volume)
    case "$2" in
      inspect)
        if [ "$3" = "--" ]; then
          shift 3; printf '['; sep=''
          for n in "$@"; do printf '%s{"Name":"%s","CreatedAt":"2024-03-05T14:07:09Z"}' "$sep" "$n"; sep=','; done
          printf ']'; exit 0
        fi
        cat "$d/recheck-$6" 2>/dev/null || printf 'null\n'; exit 0;;
      rm) if [ -f "$d/fail-$4" ]; then exit 1; fi; exit 0;;
    esac;;
  container) cat "$d/recheck-$6" 2>/dev/null || printf '{}\texited\n'; exit 0;;
  rm|rmi) if [ -f "$d/fail-$3" ]; then exit 1; fi; exit 0;;
esac
exit 2
)SH";

// Wraps the stand-in: notes the start and the end of every run in `steps`,
// lingering a moment in between when `slow` exists, so that runs that
// overlap show as a start before the previous run's end.
constexpr const char* kStepRecorder = R"SH(#!/bin/sh
d="$FAKE_DIR"
echo "start $*" >> "$d/steps"
if [ -f "$d/slow" ]; then sleep 0.05; fi
"$d/docker-answers" "$@"
rc=$?
echo "end $*" >> "$d/steps"
exit $rc
)SH";

// A directory with an executable `docker` and the files it answers from. A test scripts the engine
// by writing files: df.json for the report, df.rc and df.out for a failed or odd one,
// label-KEY.txt or .rc and dangling.txt for the listings, recheck-ID for a re-inspection and
// fail-ID for a removal that exits with 1. What is not written gets a harmless default.
class FakeDocker {
 public:
  // With `record_steps`, the stand-in runs behind the step recorder.
  explicit FakeDocker(bool record_steps = false) {
    // When steps are recorded, the answering script takes another name and the recorder becomes
    // `docker`, because the recorder calls `docker-answers` beside it.
    write(record_steps ? "docker-answers" : "docker", kFakeDocker);
    ::chmod((dir_ / (record_steps ? "docker-answers" : "docker")).c_str(), 0700);
    if (record_steps) {
      write("docker", kStepRecorder);
      ::chmod((dir_ / "docker").c_str(), 0700);
    }
    // Without df.json the script would print no document and every census would fail, so each test
    // starts from a readable report with nothing in it.
    set_df(R"({"Images":[],"Containers":[],"Volumes":[],"BuildCache":[]})");
  }
  // The engine runs the script by its full path, so an installed docker is never called. FAKE_DIR
  // tells the script where its answers and its log are.
  DockerEngine engine() const {
    return DockerEngine::from_parts((dir_ / "docker").string(), {}).env("FAKE_DIR", dir_.path().string());
  }
  // Writing a name again replaces its content, which lets a test change an answer between two
  // calls. The stream is a temporary that closes at the end of the statement, so the text is on
  // disk before the next command runs.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  void set_df(const std::string& json) const { write("df.json", json); }
  std::vector<std::string> log() const {
    // A log that does not exist yet cannot be opened and reads as no lines, so a test may ask
    // before any command has run.
    std::ifstream in(dir_ / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Removing a log that is not there is no error. The script creates the file again with its next
  // command.
  void clear_log() const { std::filesystem::remove(dir_ / "log"); }
  // The start and end lines of every run, in the order they happened.
  std::vector<std::string> steps() const {
    std::ifstream in(dir_ / "steps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The logged commands that begin with `prefix`.
  std::vector<std::string> logged(std::string_view prefix) const {
    // Compares with the start of the line only: "rm" also finds the "rmi" commands, but not
    // "volume rm", which has to be asked for separately.
    std::vector<std::string> out;
    for (auto& line : log())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

 private:
  vorn_test::TempDir dir_;
};

// Joins ready-made JSON objects into one report. The doubled braces are fmt's way of writing a
// literal brace.
std::string df_with(const std::vector<std::string>& images, const std::vector<std::string>& containers,
                    const std::vector<std::string>& volumes) {
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  };
  return fmt::format(R"({{"Images":[{}],"Containers":[{}],"Volumes":[{}],"BuildCache":[]}})", join(images),
                     join(containers), join(volumes));
}
// No container uses the image, and the default "1kB" counts as 1000 bytes, not 1024. Whether the
// image is dangling is not said here; that comes from dangling.txt.
std::string df_image(const std::string& id, const char* size = "1kB") {
  return fmt::format(R"({{"ID":"{}","CreatedAt":"{}","Size":"{}","Containers":"0"}})", id, kOldDocker, size);
}
// The container has exited, so it is not in use. Its labels are a single text of key=value pairs
// separated by commas, unlike the JSON object of a re-inspection.
std::string df_container(const std::string& id, const char* labels = "") {
  return fmt::format(R"({{"ID":"{}","CreatedAt":"{}","Labels":"{}","Size":"2B","State":"exited"}})", id, kOldDocker,
                     labels);
}
std::string df_volume(const std::string& name) {
  return fmt::format(R"({{"Name":"{}","Labels":"","Links":"0","Size":"4B"}})", name);
}

TEST(HumanBytes, Table) {
  // Covers both sides of the first unit at 1023 and 1024, and an exact tie: 1280 / 1024 is 1.25,
  // which rounds to the even digit as 1.2. The last two cases are a value past the largest unit
  // and the most negative one, whose magnitude does not fit the signed type.
  const std::pair<ByteCount, const char*> cases[] = {
      {0, "0B"},          {512, "512B"},         {1023, "1023B"},       {1024, "1.0KiB"},
      {1536, "1.5KiB"},   {1280, "1.2KiB"},      {1048576, "1.0MiB"},   {5368709120, "5.0GiB"},
      {-5, "-5B"},        {ByteCount{1} << 60, "1024.0PiB"},           {std::numeric_limits<ByteCount>::min(), "-170141183460469231731687303715884105728B"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text);
}

TEST(WarningLines, ChoosesLinesByWhatTheWarningHolds) {
  // With every count at zero only the banner and the silencing hint remain.
  CensusWarning incomplete_only;
  incomplete_only.incomplete = true;
  EXPECT_EQ(warning_lines(incomplete_only),
            (std::vector<std::string>{
                "UNMANAGED DOCKER ARTIFACTS COULD NOT BE FULLY MEASURED \xE2\x80\x94 THIS MACHINE IS NOT KNOWN TO BE CLEAN",
                "  silence:   vorn scan --ack"}));

  // A complete census has no banner, so the count comes first; 1536 bytes are 1.5 KiB.
  CensusWarning reclaimable;
  reclaimable.reclaimable_objects = 25;
  reclaimable.reclaimable_bytes = 1536;
  EXPECT_EQ(warning_lines(reclaimable),
            (std::vector<std::string>{"25 UNMANAGED DOCKER OBJECTS ARE RECLAIMABLE (1.5KiB)",
                                      "  see them:  vorn gc --unmanaged",
                                      "  remove:    vorn gc --unmanaged --apply --yes",
                                      "  silence:   vorn scan --ack"}));

  // Nothing is reclaimable, so the two command hints must be missing while the build cache and
  // review lines still appear. The three spaces after the colon are the prefix's one and the
  // line's own two; 5368709120 bytes are 5 times 2^30.
  CensusWarning review;
  review.build_cache_bytes = 1024;
  review.review_objects = 2;
  review.review_bytes = 5368709120;
  const auto lines = maintenance_lines(review);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "vorn maintenance:   build cache holds 1.0KiB with no per-object removal, so vorn never sweeps it",
                       "vorn maintenance:   review 2 items (5.0GiB) needing judgment: listed by the preview, opt one "
                       "in with --include <id>",
                       "vorn maintenance:   silence:   vorn scan --ack"}));
  EXPECT_TRUE(maintenance_lines(std::nullopt).empty());
}

TEST(Acknowledgement, WritesCompactOwnerOnlyAndReadsBack) {
  vorn_test::TempDir tmp;
  // Two levels of directory do not exist yet, so the write has to create them itself.
  const auto state = tmp / "not" / "yet";
  const Acknowledgement ack{1700000000.5, 3, 42};
  ASSERT_TRUE(write_acknowledgement(state, ack).has_value());
  std::ifstream in(state / "unmanaged-ack.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compares the raw bytes, which fixes the order of the keys and the lack of blanks as well as
  // the values.
  EXPECT_EQ(text, R"({"at":1700000000.5,"objects":3,"bytes":42})");
  struct stat st {};
  ASSERT_EQ(::stat((state / "unmanaged-ack.json").c_str(), &st), 0);
  // The mask drops the file type from the mode and leaves the permission bits. Both the file and
  // the directory made for it must be open to the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_acknowledgement(state), ack);

  // Beyond the signed 64-bit range the bytes are stored clamped.
  ASSERT_TRUE(write_acknowledgement(state, {1.0, 1, ByteCount{1} << 70}).has_value());
  // 2^70 does not fit, so the largest signed 64-bit value comes back. The write succeeds and the
  // value is not wrapped.
  EXPECT_EQ(read_acknowledgement(state)->bytes, std::numeric_limits<std::int64_t>::max());

  // JSON has no way to write infinity, so the write has to report a failure.
  EXPECT_FALSE(write_acknowledgement(state, {std::numeric_limits<double>::infinity(), 1, 1}).has_value());
  EXPECT_FALSE(read_acknowledgement(tmp / "missing").has_value());
}

// The link points to a file with known content, so a write that followed it would show as a
// changed target.
TEST(Acknowledgement, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  vorn_test::TempDir tmp;
  const auto target = tmp / "elsewhere";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, tmp / "unmanaged-ack.json");
  EXPECT_FALSE(read_acknowledgement(tmp.path()).has_value());  // a link is never read
  ASSERT_TRUE(write_acknowledgement(tmp.path(), {2.0, 1, 1}).has_value());
  // The path must now be a plain file of its own, and the target must still hold its old text.
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "unmanaged-ack.json"));
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
  EXPECT_EQ(read_acknowledgement(tmp.path())->at, 2.0);
}

TEST(Acknowledgement, DecodesOnlyTheExactForm) {
  // Blanks around the object, the order of the keys and unknown keys do not matter. The inner "at"
  // belongs to a value that is skipped, so it neither counts as a repeat nor fails for its type.
  // Bytes may be negative, and a whole number is accepted for the time.
  EXPECT_EQ(decode_acknowledgement(R"( {"x":[1,{"at":"no"}],"bytes":-7,"objects":0,"at":5} )"),
            (Acknowledgement{5.0, 0, -7}));
  // A key that is never read may repeat.
  EXPECT_EQ(decode_acknowledgement(R"({"x":1,"x":2,"at":1,"objects":2,"bytes":3})"), (Acknowledgement{1.0, 2, 3}));
  // Valid JSON with all three keys, but the padding alone is 4096 characters, so its length is the
  // only ground for refusing it.
  const std::string big = R"({"at":1,"objects":1,"bytes":1,"pad":")" + std::string(4096, 'x') + "\"}";
  // Each text breaks one rule: a missing key, a repeated key that is read, text after the object,
  // a negative or fractional count, a time given as a string, and bytes of 2^63, one more than the
  // signed 64-bit maximum. Then come an array around the object, an empty text and the oversized
  // one.
  const std::string invalid[] = {
      R"({"at":1,"objects":1})",
      R"({"at":1,"objects":1,"objects":2,"bytes":1})",
      R"({"at":1,"objects":1,"bytes":1} x)",
      R"({"at":1,"objects":-1,"bytes":1})",
      R"({"at":1,"objects":1.5,"bytes":1})",
      R"({"at":"1","objects":1,"bytes":1})",
      R"({"at":1,"objects":1,"bytes":9223372036854775808})",
      R"([{"at":1,"objects":1,"bytes":1}])",
      "",
      big,
  };
  // The message shows just the first 80 characters, as one of the texts is over 4096 long.
  for (const auto& text : invalid) EXPECT_FALSE(decode_acknowledgement(text).has_value()) << text.substr(0, 80);

  // A file of 4097 bytes is no acknowledgement, whatever it holds.
  vorn_test::TempDir tmp;
  // Trailing blanks are allowed, so padding changes the size of the file and nothing else. At 4097
  // bytes it is refused; one blank less makes it 4096, and the same content is accepted.
  std::string padded = R"({"at":1,"objects":1,"bytes":1})";
  padded.append(4097 - padded.size(), ' ');
  std::ofstream(tmp / "unmanaged-ack.json") << padded;
  EXPECT_FALSE(read_acknowledgement(tmp.path()).has_value());
  padded.pop_back();
  std::ofstream(tmp / "unmanaged-ack.json") << padded;
  EXPECT_TRUE(read_acknowledgement(tmp.path()).has_value());
}

TEST(IdsFrom, SplitsLinesAndRecordsFailures) {
  std::vector<std::string> failures;
  // The blank line disappears, and " b \r" loses its spaces and the carriage return, so output
  // with either kind of line end gives the same ids.
  EXPECT_EQ(ids_from(std::string("a\n\n b \r\nc\n"), "docker image ls --filter label", failures),
            (std::vector<std::string>{"a", "b", "c"}));
  // Empty output from a run that succeeded is a listing without matches, so nothing may be
  // recorded.
  EXPECT_TRUE(ids_from(std::string(""), "x", failures).empty());
  EXPECT_TRUE(failures.empty());
  // The two calls cover both kinds of failure: the deadline error gets the listing's name in
  // front, while the finished text of the second is kept as it is. Both go to the same vector,
  // which grows in call order.
  EXPECT_TRUE(ids_from(std::unexpected(vorn_engine::ReadFailure{vorn_engine::CommandError::deadline_exceeded(true)}),
                       "docker image ls --filter dangling", failures)
                  .empty());
  EXPECT_TRUE(ids_from(std::unexpected(vorn_engine::ReadFailure{std::string("docker image ls --filter label exited with 1")}),
                       "docker image ls --filter label", failures)
                  .empty());
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "docker image ls --filter dangling failed: Docker CLI exceeded its deadline and was reaped",
                          "docker image ls --filter label exited with 1"}));
}

TEST(CensusService, WithoutADiskUsageReportNothingElseRunsAndApplyRefuses) {
  FakeDocker fake;
  // With df.rc present the script exits with the code in it and does not touch df.json.
  fake.write("df.rc", "1");
  const UnmanagedCensus c = unmanaged_census(fake.engine(), std::nullopt, kTtl);
  EXPECT_EQ(c.failures, (std::vector<std::string>{"docker system df -v exited with 1"}));
  EXPECT_TRUE(c.artifacts.empty());
  EXPECT_TRUE(c.summary.incomplete);
  // The log holds a single command, which shows that no listing or inspection was tried after the
  // report failed.
  EXPECT_EQ(fake.log(), (std::vector<std::string>{"system df -v --format json"}));

  // What a client older than the JSON format prints instead of a report.
  fake.write("df.rc", "0");
  // The command now succeeds but prints something that is not a report, so this exercises the
  // reading of the document and not the exit code.
  fake.write("df.out", "json\n");
  EXPECT_EQ(unmanaged_census(fake.engine(), std::nullopt, kTtl).failures,
            (std::vector<std::string>{"docker system df -v returned a document this build cannot read"}));

  // Drops the commands of the two censuses above, so that the count below belongs to the apply
  // alone.
  fake.clear_log();
  const UnmanagedApplyOutcome apply = unmanaged_gc_apply(fake.engine(), std::nullopt, {}, kTtl);
  EXPECT_EQ(apply.refused, kIncomplete);
  EXPECT_EQ(apply.removed, 0u);
  // The apply makes a census of its own, which ends after the report; no recheck or removal
  // follows.
  EXPECT_EQ(fake.log().size(), 1u);
}

TEST(CensusService, OneFailedLabelListingRefusesTheApply) {
  FakeDocker fake;
  fake.set_df(df_with({}, {df_container("c1")}, {}));
  // Makes just one of the seven label listings exit with 3; the other answers stay good.
  fake.write("label-com.brannoc.vorn.scope.rc", "3");
  const UnmanagedApplyOutcome apply = unmanaged_gc_apply(fake.engine(), std::nullopt, {}, kTtl);
  EXPECT_EQ(apply.refused, kIncomplete);
  EXPECT_EQ(apply.plan.candidates.size(), 1u);  // the plan is still shown
  // The prefix also matches "rmi", so this rules out the removal of images as well as of
  // containers.
  EXPECT_TRUE(fake.logged("rm").empty());
  EXPECT_EQ(fake.logged("image ls").size(), 8u);  // seven label listings and the dangling one
  // The apply's outcome holds just the general refusal, so a separate census is needed to see
  // which read failed.
  const UnmanagedCensus c = unmanaged_census(fake.engine(), std::nullopt, kTtl);
  EXPECT_EQ(c.failures, (std::vector<std::string>{"docker image ls --filter label exited with 3"}));
}

TEST(CensusService, LabelListingsMarkImagesAndListingsRunInOrder) {
  FakeDocker fake;
  fake.set_df(df_with({df_image("sha256:a"), df_image("sha256:b")}, {}, {}));
  // The first image is listed under two of the seven keys and the second under none, while both
  // are dangling. Only the label listings can tell them apart, as the report gives no labels for
  // images.
  fake.write("label-com.brannoc.vorn.registry.txt", "sha256:a\n");
  fake.write("label-com.brannoc.vorn.stack.txt", "sha256:a\n\n");
  fake.write("dangling.txt", "sha256:a\nsha256:b\n");
  const UnmanagedCensus c = unmanaged_census(fake.engine(), std::string("reg"), kTtl);
  ASSERT_TRUE(c.failures.empty());
  ASSERT_EQ(c.artifacts.size(), 2u);
  EXPECT_EQ(cu::classify_ownership(c.artifacts[0].labels, std::string("reg")), cu::Ownership::IncompleteLabels);
  // Two listings named the image, yet it has one label, because the census passes on the ids
  // without the keys.
  EXPECT_EQ(c.artifacts[0].labels.size(), 1u);
  EXPECT_TRUE(c.artifacts[1].dangling);
  // Compares the complete log, so an extra command or a different order fails the test as well.
  // The keys are taken from the same list the census walks through.
  std::vector<std::string> expected = {"system df -v --format json"};
  for (std::string_view key : vorn_core::kRequiredLabelKeys)
    expected.push_back(fmt::format("image ls -a -q --no-trunc --filter label={}", key));
  expected.push_back("image ls -a -q --no-trunc --filter dangling=true");
  EXPECT_EQ(fake.log(), expected);
  EXPECT_EQ(c.summary.reclaimable_objects, 1u);  // only the unlabelled dangling image
}

TEST(CensusService, InspectsAtMost2048VolumesInRunsOf256) {
  FakeDocker fake;
  std::vector<std::string> volumes;
  // One volume more than the limit. The names are padded to four digits so that each has the same
  // width and can be checked by its index.
  for (int i = 0; i < 2049; ++i) volumes.push_back(df_volume(fmt::format("v{:04}", i)));
  fake.set_df(df_with({}, {}, volumes));
  const UnmanagedCensus c = unmanaged_census(fake.engine(), std::nullopt, kTtl);
  EXPECT_EQ(c.failures, (std::vector<std::string>{"2049 volumes exceed the 2048 this census will inspect"}));
  auto runs = fake.logged("volume inspect --");
  // 8 runs of 256 names make 2048, so no ninth run is started for the one left over.
  ASSERT_EQ(runs.size(), 8u);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // "volume inspect --" contains two blanks, and each of the 256 names adds the one in front of
    // it, so the count of blanks gives the size of the batch.
    EXPECT_EQ(std::ranges::count(runs[i], ' '), 2 + 256);
    // Run i begins with the volume i * 256, so the last run, 7, begins with v1792 and, as checked
    // below, ends with v2047.
    EXPECT_TRUE(runs[i].starts_with(fmt::format("volume inspect -- v{:04} ", i * 256))) << runs[i].substr(0, 40);
  }
  EXPECT_TRUE(runs[7].ends_with(" v2046 v2047"));
  // The volume beyond the limit is still an artifact, since the report lists it. It merely has no
  // age, because the age comes from the inspection.
  ASSERT_EQ(c.artifacts.size(), 2049u);
  EXPECT_TRUE(c.artifacts[2047].age.has_value());
  EXPECT_FALSE(c.artifacts[2048].age.has_value());
  EXPECT_TRUE(c.summary.incomplete);
}

// Every docker run of a census ends before the next one starts: the
// daemon's census at start must not burst a row of docker processes at
// the engine.
TEST(CensusService, RunsItsDockerStepsOneAtATime) {
  FakeDocker fake(true);
  std::vector<std::string> volumes;
  // 300 volumes need two batches, of 256 and 44, so the test also covers the step from one batch
  // to the next.
  for (int i = 0; i < 300; ++i) volumes.push_back(df_volume(fmt::format("v{:03}", i)));
  fake.set_df(df_with({df_image("sha256:a")}, {}, volumes));
  // The file needs no content; its presence makes the recorder pause within each run. Without the
  // pause, runs that overlap could finish too quickly to be noticed.
  fake.write("slow", "");
  const UnmanagedCensus c = unmanaged_census(fake.engine(), std::nullopt, kTtl);
  ASSERT_TRUE(c.failures.empty()) << c.failures.front();
  const std::vector<std::string> steps = fake.steps();
  // The disk-usage report, seven label listings, the dangling listing and
  // two volume batches.
  ASSERT_EQ(steps.size(), 2u * 11);
  // Lines are taken in pairs. Each start must be followed at once by the end of the same command;
  // cutting the 6 characters of "start " leaves the arguments to compare. A run that began too
  // early would put a second start in between.
  for (std::size_t i = 0; i < steps.size(); i += 2) {
    ASSERT_TRUE(steps[i].starts_with("start ")) << i << ": " << steps[i].substr(0, 60);
    EXPECT_EQ(steps[i + 1], "end " + steps[i].substr(6)) << i;
  }
  EXPECT_TRUE(steps[18].starts_with("start volume inspect -- v000 "));
  EXPECT_TRUE(steps[20].starts_with("start volume inspect -- v256 "));
}

TEST(CensusService, ApplyRemovesContainersThenImagesThenVolumesAfterARecheck) {
  FakeDocker fake;
  // A name of 64 hexadecimal digits marks a volume as anonymous, so it is planned without being
  // opted in. "named" is planned because the call includes it, and "kept" is left for review.
  const std::string anon(64, 'f');
  fake.set_df(df_with({df_image("sha256:img")}, {df_container("c1"), df_container("c-fails")},
                      {df_volume(anon), df_volume("named"), df_volume("kept")}));
  fake.write("dangling.txt", "sha256:img\n");
  // The recheck of this container passes and just its removal exits with 1, so the failure comes
  // from the removal itself.
  fake.write("fail-c-fails", "");
  const UnmanagedApplyOutcome out = unmanaged_gc_apply(fake.engine(), std::nullopt, {"named"}, kTtl);
  EXPECT_FALSE(out.refused.has_value());
  EXPECT_EQ(out.removed, 4u);
  // The sum is 1010. The container that could not be removed adds nothing, although its size is
  // known.
  EXPECT_EQ(out.removed_bytes, 2 + 1000 + 4 + 4);  // c1, the image and both volumes
  EXPECT_EQ(out.failures, (std::vector<std::string>{"c-fails: docker exited with 1"}));
  EXPECT_EQ(out.failed, 1u);
  ASSERT_EQ(out.plan.review_items.size(), 1u);
  EXPECT_EQ(out.plan.review_items[0].id, "kept");

  std::vector<std::string> steps;
  // Leaves only the rechecks and the removals. A census inspection continues with "-- " while a
  // recheck continues with "--format", which is how the two kinds of volume inspection are told
  // apart. The templates are cut off and shown as " ?".
  for (const auto& line : fake.log())
    if (!line.starts_with("system") && !line.starts_with("image ls") && !line.starts_with("volume inspect -- "))
      steps.push_back(line.substr(0, line.find(" --format")) + (line.find(" --format") == std::string::npos ? "" : " ?"));
  // Every removal directly follows the recheck of the same object, and the failed container does
  // not keep the images and volumes after it from being handled.
  EXPECT_EQ(steps, (std::vector<std::string>{"container inspect ?", "rm -- c1", "container inspect ?",
                                             "rm -- c-fails", "image inspect ?", "rmi -- sha256:img",
                                             "volume inspect ?", "volume rm -- " + anon, "volume inspect ?",
                                             "volume rm -- named"}));
}

TEST(CensusService, RecheckSkipsWhatChangedSinceTheCensus) {
  FakeDocker fake;
  fake.set_df(df_with({df_image("sha256:tagged")}, {df_container("labelled"), df_container("started")},
                      {df_volume("relabelled"), df_volume("garbled")}));
  fake.write("dangling.txt", "sha256:tagged\n");
  // Each recheck file replaces the default answer, which would let the object pass. The script
  // picks the file by its sixth argument, which is the id in all three forms of the inspection.
  // Here a single label key is enough to keep the container.
  fake.write("recheck-labelled", "{\"com.brannoc.vorn.kind\":\"container\"}\texited\n");
  fake.write("recheck-started", "{}\trunning\n");
  // The image still has no labels but now has one tag, so it is the tag count that keeps it.
  fake.write("recheck-sha256:tagged", "null\t1\n");
  fake.write("recheck-relabelled", "{\"com.brannoc.vorn.registry\":\"r\"}\n");
  // This one has not changed as far as anyone can tell; its answer is unreadable, and it must be
  // kept with a text of its own.
  fake.write("recheck-garbled", "not json\n");
  // The two volumes have ordinary names, so they reach the recheck only because they are opted in
  // here.
  const UnmanagedApplyOutcome out =
      unmanaged_gc_apply(fake.engine(), std::nullopt, {"relabelled", "garbled"}, kTtl);
  EXPECT_EQ(out.removed, 0u);
  EXPECT_EQ(out.failures,
            (std::vector<std::string>{"labelled: changed since the census, so it was not removed",
                                      "started: changed since the census, so it was not removed",
                                      "sha256:tagged: changed since the census, so it was not removed",
                                      "relabelled: changed since the census, so it was not removed",
                                      "garbled: re-inspection gave an answer this build cannot read"}));
  // The commands are checked as well as the counts: no removal may have been started, not even one
  // that failed.
  EXPECT_TRUE(fake.logged("rm").empty());
  EXPECT_TRUE(fake.logged("rmi").empty());
  EXPECT_TRUE(fake.logged("volume rm").empty());
}

TEST(CensusService, StopsAfter1024RemovalsAndASecondApplyFinishes) {
  FakeDocker fake;
  std::vector<std::string> containers;
  // 1500 lies between one and two times the limit of 1024, so two calls are needed and are enough.
  for (int i = 0; i < 1500; ++i) containers.push_back(df_container(fmt::format("c{:04}", i)));
  fake.set_df(df_with({}, containers, {}));
  const UnmanagedApplyOutcome first = unmanaged_gc_apply(fake.engine(), std::nullopt, {}, kTtl);
  // Stopping at the limit sets the refusal text but is no failure, so the failure list has to stay
  // empty.
  EXPECT_EQ(first.removed, 1024u);
  EXPECT_EQ(first.refused, "stopped after 1024 removals; re-run to continue");
  EXPECT_TRUE(first.failures.empty());
  EXPECT_EQ(fake.logged("rm -- ").size(), 1024u);

  // Docker now lists what is left.
  containers.erase(containers.begin(), containers.begin() + 1024);
  fake.set_df(df_with({}, containers, {}));
  fake.clear_log();
  const UnmanagedApplyOutcome second = unmanaged_gc_apply(fake.engine(), std::nullopt, {}, kTtl);
  // 1500 less 1024 leaves 476, which is below the limit, so this time there is no refusal.
  EXPECT_EQ(second.removed, 476u);
  EXPECT_FALSE(second.refused.has_value());
  // Numbering starts at c0000, so c1024 is the first container the first call left behind.
  EXPECT_EQ(fake.logged("rm -- c1024").size(), 1u);
}

TEST(CensusService, CollectorReportsTheOutcomeForTheReply) {
  FakeDocker fake;
  // The volume is not opted in, so it is up for review and is not counted as planned; only the
  // container is.
  fake.set_df(df_with({}, {df_container("c1")}, {df_volume("named")}));
  DockerUnmanagedCollector collector(fake.engine());
  const dispatch::UnmanagedApplyOutcome out = collector.apply(std::nullopt, {}, kTtl);
  EXPECT_EQ(out.planned, 1u);
  EXPECT_EQ(out.removed, 1u);
  // The "2B" of the container, now in the reply's unsigned type.
  EXPECT_EQ(out.removed_bytes, 2u);
  EXPECT_EQ(out.failed, 0u);
  EXPECT_FALSE(out.refused.has_value());
}

TEST(Maintenance, UsesTheRegistryIdentifierWhenTheRegistryOpens) {
  FakeDocker fake;
  // All seven required labels are present, so ownership depends only on whether the registry
  // identifier is known and equal.
  const std::string labels =
      "com.brannoc.vorn.registry=11111111-2222-3333-4444-555555555555,com.brannoc.vorn.kind=container,"
      "com.brannoc.vorn.stack=s,com.brannoc.vorn.generation=g,com.brannoc.vorn.scope=stack,"
      "com.brannoc.vorn.workspace=w,com.brannoc.vorn.created=1";
  fake.set_df(df_with({}, {df_container("mine", labels.c_str())}, {}));
  vorn_test::TempDir state;

  // No registry file: nothing counts as this registry's.
  MaintenanceReport without = maintenance_pass(state.path(), kTtl, fake.engine());
  ASSERT_EQ(without.census.summary.buckets.size(), 1u);
  EXPECT_EQ(without.census.summary.buckets[0].bucket, cu::CensusBucket::ForeignRegistry);
  // Objects of another registry are not reclaimable and the census is complete, so there is
  // nothing to warn about.
  EXPECT_FALSE(without.warning.has_value());

  // Creates the registry with the identifier the container's label names. The returned writer is
  // dropped at the end of the statement, before the read-only open below.
  ASSERT_TRUE(vorn_registry::Registry::create_writer(state / "registry.sqlite3",
                                                     "11111111-2222-3333-4444-555555555555")
                  .has_value());
  EXPECT_EQ(read_registry_id(state.path()), "11111111-2222-3333-4444-555555555555");
  // Nothing about the container has changed since the first pass; only the registry file is new,
  // and that alone moves the container to the other bucket.
  MaintenanceReport with = maintenance_pass(state.path(), kTtl, fake.engine());
  ASSERT_EQ(with.census.summary.buckets.size(), 1u);
  EXPECT_EQ(with.census.summary.buckets[0].bucket, cu::CensusBucket::OwnedByThisRegistry);

  // A failed read always warns, with the banner first.
  fake.write("df.rc", "1");
  MaintenanceReport failed = maintenance_pass(state.path(), kTtl, fake.engine());
  // No object is counted at all here, so it is the incomplete census and not a threshold that
  // brings the warning.
  ASSERT_TRUE(failed.warning.has_value());
  EXPECT_TRUE(maintenance_lines(failed.warning).front().starts_with(
      "vorn maintenance: UNMANAGED DOCKER ARTIFACTS COULD NOT BE FULLY MEASURED"));
}

}  // namespace
}  // namespace vorn_service::unmanaged
