// The run store on real files: modes, atomic writes, loading with skipped
// records, placement and staging copies, and that no removal, walk or write
// ever goes through a symbolic link or outside `runs/`.

#include "vorn_service/ci/run_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "run_store_fixture.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::store {
namespace {

namespace fs = std::filesystem;
using testing::exists_no_follow;
using testing::mode_of;
using testing::read_all;
using testing::record;
using testing::run_id;
using testing::write_text;

// An outside directory holding a canary that no store operation may touch.
struct Outside {
  vorn_test::TempDir dir;
  Outside() {
    write_text(dir / "canary", "alive");
    fs::create_directories(dir / "deep");
    // Large enough that a size count which followed a link into this directory would be plainly
    // wrong.
    write_text(dir / "deep" / "big", std::string(100000, 'x'));
  }
  // Looks for damage in both directions: files deleted or changed, and a record or source written
  // through a link. A test that puts its own run.json here has to compare that file itself
  // instead.
  bool intact() const {
    return read_all(dir / "canary") == "alive" && fs::exists(dir / "deep" / "big") &&
           !fs::exists(dir.path() / "run.json") && !fs::exists(dir.path() / "source");
  }
};

TEST(CiRunStore, OpenMakesAPrivateTreeAndEmptiesStaging) {
  vorn_test::TempDir state;
  Outside outside;
  fs::create_directories(state / "ci" / "staging" / "old" / "source");
  write_text(state.path() / "ci" / "staging" / "old" / "source" / "f", "x");
  write_text(state.path() / "ci" / "staging" / "plain", "x");
  // Emptying staging has to unlink this entry. Descending through it would delete the canary.
  fs::create_directory_symlink(outside.dir.path(), state.path() / "ci" / "staging" / "link");
  ::chmod((state / "ci").c_str(), 0755);

  auto store = Store::open(state.path());
  ASSERT_TRUE(store) << store.error().text();
  // The directory existed with mode 0755 before the call, so opening tightens an existing
  // directory as well as setting the mode of new ones.
  EXPECT_EQ(mode_of(state / "ci"), 0700u);
  EXPECT_EQ(mode_of(state.path() / "ci" / "runs"), 0700u);
  EXPECT_TRUE(fs::is_empty(state.path() / "ci" / "staging"));
  EXPECT_TRUE(outside.intact());
  EXPECT_EQ(staging_root(state.path()), state.path() / "ci" / "staging");
  EXPECT_EQ(store->staging(run_id(1)), state.path() / "ci" / "staging" / run_id(1));
}

TEST(CiRunStore, LinkedRootsAreRefused) {
  for (const char* linked : {"ci", "ci/runs", "ci/staging"}) {
    vorn_test::TempDir state;
    Outside outside;
    fs::create_directories((state / "ci").parent_path());
    // The inner links need a real `ci` to sit in. When `ci` itself is the link it must not exist
    // yet, or creating the link would fail.
    if (std::string(linked) != "ci") fs::create_directories(state / "ci");
    fs::create_directory_symlink(outside.dir.path(), state.path() / linked);
    // An extra entry that intact() does not look at; it is checked separately at the end of the
    // loop body.
    write_text(outside.dir / "keep", "k");
    auto store = Store::open(state.path());
    EXPECT_FALSE(store) << linked;
    EXPECT_TRUE(outside.intact()) << linked;
    // Saving, loading and removing work under `ci/runs`, which is not a link in this case, so the
    // checks below do not apply to it.
    if (std::string(linked) == "ci/staging") continue;
    // Store::at hands out a store even though open refused the same path, so each operation has to
    // detect the link for itself.
    const Store at = Store::at(state.path());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(at.save_run(record(run_id(1)))) << linked;
    EXPECT_TRUE(at.load_runs().empty());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vorn ci: could not write the run record: the CI store path is a symbolic link"),
              std::string::npos)
        << err;
    // Removal reports nothing to the caller, so a refusal shows just in the outside files being
    // untouched.
    at.remove_run(run_id(1));
    EXPECT_TRUE(outside.intact()) << linked;
    EXPECT_TRUE(fs::exists(outside.dir / "keep"));
  }
}

TEST(CiRunStore, SavesAndLoadsRecordsOldestFirst) {
  vorn_test::TempDir state;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  const auto a = record(run_id(1), 20.0);
  const auto b = record(run_id(2), 10.0);
  const auto c = record(run_id(3), 20.0);
  // Saved as a, b, c with times 20, 10, 20, so b coming first below shows that the order is by
  // creation time and not by when a record was saved or by its id.
  for (const auto& r : {a, b, c}) ASSERT_TRUE(store->save_run(r));
  const auto loaded = store->load_runs();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0], b);
  // a and c share a time: their listing order decides, whichever it is.
  EXPECT_EQ(loaded[1].created_at, 20.0);
  EXPECT_EQ(loaded[2].created_at, 20.0);
  EXPECT_NE(loaded[1].id, loaded[2].id);

  const auto file = store->record_path(a.id);
  EXPECT_EQ(read_all(file), wire::to_indented(a));
  // The file is exactly the serialized text, with no newline added at the end.
  EXPECT_NE(read_all(file).back(), '\n');
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(store->run_dir(a.id)), 0700u);
  // The temporary becomes run.json on success, so a finished save leaves no second file.
  EXPECT_FALSE(fs::exists(store->run_dir(a.id) / "run.tmp"));

  // Saving into a removed run directory makes it again (the record writer
  // keeps pruned runs from coming back).
  store->remove_run(a.id);
  EXPECT_FALSE(fs::exists(store->run_dir(a.id)));
  ASSERT_TRUE(store->save_run(a));
  EXPECT_EQ(read_all(file), wire::to_indented(a));
}

TEST(CiRunStore, LoadingSkipsBadRecordsWithALineEach) {
  vorn_test::TempDir state;
  Outside outside;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  const auto good = record(run_id(1));
  ASSERT_TRUE(store->save_run(good));
  // Writes the file directly, because save_run refuses ids such as "../x" and could not produce
  // these cases.
  auto dir_with = [&](const std::string& name, const std::string& text) {
    fs::create_directories(store->runs_dir() / name);
    write_text(store->runs_dir() / name / "run.json", text);
  };
  // A valid record in everything but its id, so the id is the one possible reason for skipping it.
  auto with_id = [&](const std::string& id) {
    auto r = record(run_id(1));
    r.id = id;
    return wire::to_indented(r);
  };
  // `why` is a fragment expected in the line logged for `dir`, not the whole message.
  struct Case {
    std::string dir;
    std::string text;
    std::string why;
  };
  // Run 6 carries the well-formed id of run 1, and loading it would give two records with one id.
  // In "stray" the id and the directory agree, so comparing the two is not enough and the name
  // itself has to be checked.
  const Case cases[] = {
      {run_id(2), "not json", "run.json: "},
      {run_id(3), "{\"id\": 5}", "run.json: "},
      {run_id(4), with_id("../x"), "its id \"../x\" is not a run id"},
      {run_id(5), with_id("not-a-uuid"), "is not a run id"},
      {run_id(6), with_id(run_id(1)), "differs from its directory"},
      {"stray", with_id("stray"), "the directory's name is not a run id"},
  };
  for (const auto& c : cases) dir_with(c.dir, c.text);
  // A run directory that is a link to a valid record elsewhere.
  write_text(outside.dir / "run.json", wire::to_indented(record(run_id(7))));
  // The record behind the link has the id that matches this name, so the link is the one thing
  // wrong with it.
  fs::create_directory_symlink(outside.dir.path(), store->runs_dir() / run_id(7));
  // A directory without a record is left out silently.
  fs::create_directories(store->runs_dir() / run_id(8));

  ::testing::internal::CaptureStderr();
  const auto loaded = store->load_runs();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], good);
  for (const auto& c : cases) {
    const std::string line = "vorn ci: skipped the run record " + (store->runs_dir() / c.dir).string();
    const auto at = err.find(line);
    ASSERT_NE(at, std::string::npos) << c.dir << "\n" << err;
    // Cuts the log from the match to the end of that line, so a reason logged for another record
    // cannot satisfy the check.
    EXPECT_NE(err.substr(at, err.find('\n', at) - at).find(c.why), std::string::npos) << err;
  }
  EXPECT_NE(err.find(run_id(7) + ": the CI store path is a symbolic link"), std::string::npos) << err;
  EXPECT_EQ(err.find(run_id(8)), std::string::npos) << err;
  // Nothing was written or removed anywhere.
  EXPECT_TRUE(fs::exists(store->runs_dir() / run_id(8)));
  // Loading must leave the linked record as it was, and not just ignore it.
  EXPECT_EQ(read_all(outside.dir / "run.json"), wire::to_indented(record(run_id(7))));
}

// Many stored runs (read by a few threads at once) load as few do: oldest
// first, each bad record skipped with one line.
TEST(CiRunStore, ManyRecordsLoadOldestFirstWithTheSameSkips) {
  vorn_test::TempDir state;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  constexpr unsigned kRuns = 300;
  // Run 1 gets the base time plus 299 seconds and run 300 the base time itself, so the expected
  // order is the reverse of the order of saving.
  for (unsigned n = 1; n <= kRuns; ++n) {
    // Higher numbers are older runs.
    ASSERT_TRUE(store->save_run(record(run_id(n), 1700000000.0 + kRuns - n)));
  }
  for (unsigned n : {kRuns + 1, kRuns + 2}) {
    fs::create_directories(store->runs_dir() / run_id(n));
    write_text(store->runs_dir() / run_id(n) / "run.json", "not json");
  }
  ::testing::internal::CaptureStderr();
  const auto loaded = store->load_runs();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.size(), kRuns);
  std::vector<std::string> expected;
  // Counts down to 1 and stops when n reaches 0, so the unsigned counter does not wrap.
  for (unsigned n = kRuns; n >= 1; --n) expected.push_back(run_id(n));
  for (unsigned i = 0; i < kRuns; ++i) EXPECT_EQ(loaded[i].id, expected[i]) << i;
  EXPECT_EQ(loaded.back(), record(run_id(1), 1700000000.0 + kRuns - 1));
  for (unsigned n : {kRuns + 1, kRuns + 2}) {
    const std::string line = "vorn ci: skipped the run record " + (store->runs_dir() / run_id(n) / "run.json").string();
    const auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // A second search starting just past the first match finds a record that was logged twice,
    // which could happen if two threads both handled it.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
  }
  // Two bad records give two lines, so none of the 300 good ones logged anything.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(CiRunStore, WritesNeverLeaveRuns) {
  vorn_test::TempDir state;
  Outside outside;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  fs::create_directory_symlink(outside.dir.path(), store->runs_dir() / run_id(9));
  ::testing::internal::CaptureStderr();
  // The dotted ids try to climb out of `runs`. run_id(9) is well formed but its directory is a
  // link, so looking at the text of an id is not enough.
  for (const std::string& id : std::vector<std::string>{"../x", "../../escape", "", run_id(9)}) {
    EXPECT_FALSE(store->save_run(record(id))) << id;
    EXPECT_FALSE(store->place(id, state / "nothing", "{}")) << id;
    EXPECT_FALSE(store->log_writer(id)) << id;
    EXPECT_FALSE(store->stage_copy(id, run_id(3))) << id;
    // A refused id measures as 0 rather than as an error, so a caller cannot tell it from an empty
    // run.
    EXPECT_EQ(store->run_bytes(id), 0u) << id;
    store->remove_run(id);
    store->remove_source(id);
  }
  EXPECT_FALSE(store->stage_copy(run_id(1), "../x"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(outside.intact());
  // The link itself stays: a run directory that is a link is refused, not unlinked.
  EXPECT_TRUE(exists_no_follow(store->runs_dir() / run_id(9)));
  EXPECT_FALSE(fs::exists(state.path() / "x"));
  EXPECT_FALSE(fs::exists(state.path().parent_path() / "escape"));
}

TEST(CiRunStore, AtomicWritesKeepTheOldFileOnFailure) {
  vorn_test::TempDir state;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  auto r = record(run_id(1));
  ASSERT_TRUE(store->save_run(r));
  const auto dir = store->run_dir(r.id);
  // A leftover temporary of an interrupted write is truncated and reused.
  write_text(dir / "run.tmp", std::string(100000, 'z'));
  r.actor = "second";
  ASSERT_TRUE(store->save_run(r));
  // Comparing the whole text shows that none of the leftover z's trail the new record.
  EXPECT_EQ(read_all(dir / "run.json"), wire::to_indented(r));
  EXPECT_FALSE(fs::exists(dir / "run.tmp"));
  // A temporary that cannot be written: the old record stays whole.
  fs::create_directories(dir / "run.tmp");
  // A separate copy, so `r` still describes the record expected on disk after the failed save.
  auto later = r;
  later.actor = "third";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(store->save_run(later));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("vorn ci: could not write the run record: "),
            std::string::npos);
  EXPECT_EQ(read_all(dir / "run.json"), wire::to_indented(r));

  // The extension is replaced rather than extended, and the temporary sits beside its target, so
  // moving it into place stays within one directory. Two files that differ just in extension would
  // share a temporary.
  EXPECT_EQ(temporary_of("a/settings.json"), fs::path("a/settings.tmp"));
  ASSERT_TRUE(write_atomic(state / "plain.json", "bytes"));
  EXPECT_EQ(read_all(state / "plain.json"), "bytes");
  EXPECT_EQ(mode_of(state / "plain.json"), 0600u);
}

TEST(CiRunStore, Settings) {
  vorn_test::TempDir state;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  // A store that has no settings file yet gives no settings, not default ones.
  EXPECT_FALSE(store->load_settings());
  ASSERT_TRUE(store->save_settings(3, true));
  EXPECT_EQ(read_all(store->root() / "settings.json"), R"({"limit":3,"drained":true})");
  EXPECT_EQ(mode_of(store->root() / "settings.json"), 0600u);
  EXPECT_EQ(store->load_settings(), (Settings{3, true}));
  struct Case {
    const char* text;
    std::optional<Settings> expected;
  };
  // Both fields are required with the right types, and one bad field rejects the whole file: a
  // limit of 2 is not kept when `drained` is missing. The last case shows that unknown keys are
  // ignored and that key order does not matter.
  const Case cases[] = {
      {R"({"limit":2})", std::nullopt},
      {R"({"drained":false})", std::nullopt},
      {R"({"limit":-1,"drained":false})", std::nullopt},
      {R"({"limit":2,"drained":"no"})", std::nullopt},
      {"[1,true]", std::nullopt},
      {"nonsense", std::nullopt},
      {R"({"other":1,"drained":false,"limit":7})", Settings{7, false}},
  };
  for (const auto& c : cases) {
    write_text(store->root() / "settings.json", c.text);
    EXPECT_EQ(store->load_settings(), c.expected) << c.text;
  }
}

TEST(CiRunStore, PlaceMovesTheSnapshotAndWritesTheEvent) {
  vorn_test::TempDir state;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  // The staging id is independent of the run id: what is staged under 50 is placed as run 1.
  const auto staged = store->staging(run_id(50));
  fs::create_directories(staged / "source" / "sub");
  write_text(staged / "source" / "sub" / "f", "content");
  ASSERT_TRUE(store->place(run_id(1), staged, R"({"ref":"main"})"));
  EXPECT_EQ(read_all(store->source(run_id(1)) / "sub" / "f"), "content");
  // The event text is stored exactly as passed in.
  EXPECT_EQ(read_all(store->event(run_id(1))), R"({"ref":"main"})");
  EXPECT_EQ(mode_of(store->event(run_id(1))), 0600u);
  // Placing clears the whole staging directory, not just the `source` moved out of it.
  EXPECT_FALSE(fs::exists(staged));

  // Without a source the rename fails and an empty run directory stays.
  const auto empty = store->staging(run_id(51));
  fs::create_directories(empty);
  EXPECT_FALSE(store->place(run_id(2), empty, "{}"));
  EXPECT_TRUE(fs::is_directory(store->run_dir(run_id(2))));
  // Being empty also shows that the event is not left behind when the move fails.
  EXPECT_TRUE(fs::is_empty(store->run_dir(run_id(2))));

  // A staged source that is a link is not moved in.
  Outside outside;
  const auto linked = store->staging(run_id(52));
  fs::create_directories(linked);
  fs::create_directory_symlink(outside.dir.path(), linked / "source");
  // A rename acts on a link itself and would succeed, leaving the run with a source that points
  // outside, so the link has to be detected first.
  EXPECT_FALSE(store->place(run_id(3), linked, "{}"));
  EXPECT_TRUE(outside.intact());
}

TEST(CiRunStore, StageCopyCopiesLinksAsLinksAndSkipsPipes) {
  vorn_test::TempDir state;
  Outside outside;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  const auto staged = store->staging(run_id(50));
  fs::create_directories(staged / "source" / "dir");
  write_text(staged / "source" / "dir" / "f", "data");
  ::chmod((staged / "source" / "dir" / "f").c_str(), 0755);
  fs::create_directory_symlink(outside.dir.path(), staged / "source" / "out");
  // Opening a pipe for reading waits for a writer, so a copy that treated it as a file would hang
  // here.
  ASSERT_EQ(::mkfifo((staged / "source" / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(store->place(run_id(1), staged, "{}"));

  auto copy = store->stage_copy(run_id(1), run_id(60));
  ASSERT_TRUE(copy) << copy.error().text();
  // The result is the staging directory, with the copy in `source` below it, which is the layout
  // place() expects.
  EXPECT_EQ(*copy, store->staging(run_id(60)));
  EXPECT_EQ(read_all(*copy / "source" / "dir" / "f"), "data");
  // Checks just the owner's execute bit, which scripts in a snapshot need in order to run.
  EXPECT_EQ(mode_of(*copy / "source" / "dir" / "f") & 0100, 0100u);
  EXPECT_EQ(fs::read_symlink(*copy / "source" / "out"), outside.dir.path());
  EXPECT_FALSE(exists_no_follow(*copy / "source" / "pipe"));

  // A run without a source: the failed copy leaves nothing staged.
  ASSERT_TRUE(store->save_run(record(run_id(2))));
  EXPECT_FALSE(store->stage_copy(run_id(2), run_id(61)));
  // A leftover directory here would look like a usable staged copy that has no source.
  EXPECT_FALSE(fs::exists(store->staging(run_id(61))));
  EXPECT_TRUE(outside.intact());
}

TEST(CiRunStore, RemovalAndSizesNeverFollowLinks) {
  vorn_test::TempDir state;
  Outside outside;
  auto store = Store::open(state.path());
  ASSERT_TRUE(store);
  const auto id = run_id(1);
  ASSERT_TRUE(store->save_run(record(id)));
  const auto dir = store->run_dir(id);
  fs::create_directories(dir / "source" / "nested");
  write_text(dir / "source" / "nested" / "f", std::string(100, 'a'));
  // Following this link would add more than 100000 bytes to the size, and on removal would delete
  // the outside files.
  fs::create_directory_symlink(outside.dir.path(), dir / "source" / "to-dir");
  fs::create_symlink(outside.dir / "canary", dir / "source" / "to-file");
  fs::create_directory_symlink(outside.dir.path(), dir / "log-dir");
  const auto record_size = fs::file_size(dir / "run.json");
  // Just regular files count: the record plus the 100 bytes of `f`. The three links add nothing,
  // not even the length of their own targets.
  EXPECT_EQ(store->run_bytes(id), record_size + 100);

  store->remove_source(id);
  EXPECT_FALSE(exists_no_follow(dir / "source"));
  EXPECT_TRUE(outside.intact());
  // `log-dir` is still in the run directory, so this removal also has to unlink a link without
  // entering it.
  store->remove_run(id);
  EXPECT_FALSE(exists_no_follow(dir));
  EXPECT_TRUE(outside.intact());

  // A run directory that is a link: nothing is measured or removed.
  fs::create_directory_symlink(outside.dir.path(), store->run_dir(run_id(2)));
  EXPECT_EQ(store->run_bytes(run_id(2)), 0u);
  store->remove_run(run_id(2));
  store->remove_source(run_id(2));
  // Unlike a link inside a run, which is unlinked, a link in place of the run directory is left
  // where it is.
  EXPECT_TRUE(exists_no_follow(store->run_dir(run_id(2))));
  EXPECT_TRUE(outside.intact());
}

}  // namespace
}  // namespace vorn_service::ci::store
