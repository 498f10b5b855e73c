// Planning against real files: the state directory's cache and asset store in
// a temp dir, local documents read from disk, offline plans from the cache.

#include "vorn_setup/plan.hpp"
#include "vorn_setup/build_context.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/hash.hpp"
#include "vorn_test/support.hpp"

namespace vorn_setup {
namespace {

namespace ae = hosket_api::async_engine;
using Policy = SetupAcquisitionPolicy;

// Runs plan_setup from a document on disk to a finished plan, and tests the cache, asset store,
// staging and parsing helpers it rests on. A refresh reads the document and stores it as the cache
// record of its locator; an offline plan starts from that record. Only then are assets written, in
// a directory named by the document's SHA-256, so a failure in acquisition leaves the store empty.
// The PlanTest fixture gives each test its own state directory, workspace and runtime. Most
// failures are checked by exact message, whose prefix tells whether acquisition or materialisation
// refused.
const std::string kPinned =
    "127.0.0.1:5055/app@sha256:d535eb646f5d2e5c38ef3fd79f4aa6ad0a6199b93a4c9de72bfc4a0018555f82";

// The smallest document that needs no generated files: a pinned image and one mount of the whole
// workspace.
std::string pinned_doc() {
  return "version = 1\n[app]\nimage = \"" + kPinned + "\"\n[[app.mount]]\nsource = \".\"\ntarget = \"/w\"\n";
}

// A document that does need generated files: a Dockerfile and etc/conf. The tasks stand as b then
// a, so a test can see that the plan sorts them. The doubled backslash leaves an escape for TOML
// to decode. Since extra lands after a [[file]] table, it should open a table of its own.
std::string inline_doc(const std::string& extra = "") {
  return "version = 1\n[app]\ndockerfile = \"FROM scratch\\n\"\n[task.b]\ncommand = \"true\"\n[task.a]\n"
         "command = \"echo a\"\n[[file]]\npath = \"etc/conf\"\ncontent = \"x=1\"\n" +
         extra;
}

// Creates missing parent directories and replaces existing content in place, so an existing file
// keeps its inode and mode.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Only the workspace is created up front; the state directory is left for planning to make. plan
// runs the asynchronous plan_setup to its end on rt_, and message reduces the result to one string
// for comparison.
class PlanTest : public ::testing::Test {
 protected:
  PlanTest() : rt_(ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value()) {
    std::filesystem::create_directories(workspace());
  }
  std::filesystem::path state() const { return dir_ / "state"; }
  std::filesystem::path workspace() const { return dir_ / "ws"; }
  std::expected<SetupPlan, SetupPlanError> plan(const std::string& locator, Policy policy) {
    return rt_.block_on(plan_setup(SetupPlanRequest{state(), workspace(), locator, policy}));
  }
  // Success becomes "planned", so a plan that should have failed shows up as a readable mismatch.
  std::string message(const std::string& locator, Policy policy) {
    auto p = plan(locator, policy);
    return p ? std::string("planned") : p.error().message();
  }

  // Declared before rt_, so the runtime is destroyed while the directory still exists.
  vorn_test::TempDir dir_;
  ae::Runtime rt_;
};

TEST_F(PlanTest, PinnedImagePlanTouchesNoAssets) {
  const auto doc = (dir_ / "setup.toml").string();
  write(doc, pinned_doc());
  auto p = plan(doc, Policy::OnlineRefresh);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->source_kind, SetupSourceKind::LocalFile);
  EXPECT_EQ(std::get<PlanPinnedImage>(p->app_source).image, kPinned);
  EXPECT_FALSE(p->asset_root);
  EXPECT_TRUE(p->task_names.empty());
  EXPECT_EQ(p->workspace, std::filesystem::canonical(workspace()));
  // The directory itself must exist, as is_empty throws on a missing path: the store is set up but
  // nothing is put in it.
  EXPECT_TRUE(std::filesystem::is_empty(state() / "setup-assets"));
}

TEST_F(PlanTest, InlineDockerfileIsMaterialisedOnceAndVerifiedAfter) {
  const auto doc = (dir_ / "setup.toml").string();
  write(doc, inline_doc());
  auto first = plan(doc, Policy::OnlineRefresh);
  ASSERT_TRUE(first) << first.error().message();
  // The document lists b first, so this order is the result of sorting.
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), first->task_names);
  ASSERT_TRUE(first->asset_root);
  // The directory is found by content: the same document leads back to the same directory, which
  // the second plan below relies on.
  EXPECT_EQ(first->asset_root->filename().string(), first->content_sha256);
  EXPECT_EQ(std::get<PlanInlineDockerfile>(first->app_source).dockerfile_path, *first->asset_root / "Dockerfile");
  EXPECT_TRUE(verify_materialized_assets(first->content_sha256, *first->asset_root));
  auto second = plan(doc, Policy::OnlineRefresh);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->asset_root, first->asset_root);

  // A changed file under the store is never trusted again.
  write(*first->asset_root / "etc/conf", "x=2");
  // The digest passed in is that of the document, which has not changed. The conflict comes from
  // the file's content alone.
  EXPECT_EQ(verify_materialized_assets(first->content_sha256, *first->asset_root).error().kind(),
            SetupMaterializeError::Kind::AssetsConflict);
  // Planning again meets the same directory and refuses it; it does not write etc/conf anew.
  EXPECT_EQ(message(doc, Policy::OnlineRefresh),
            "setup materialization: existing setup assets conflict with the validated receipt");
  // Without its marker the directory is incomplete for good.
  std::filesystem::remove(*first->asset_root / std::string(kAssetMarkerName));
  // etc/conf still holds the wrong content here, yet the missing marker is what gets reported.
  EXPECT_EQ(message(doc, Policy::OnlineRefresh),
            "setup materialization: existing setup assets are incomplete and were not repaired");
}

TEST_F(PlanTest, NewAssetDirectoryIsDecidedUnderItsLock) {
  const auto doc = (dir_ / "setup.toml").string();
  // The longest Dockerfile materialisation accepts also passes the check that
  // every build makes first.
  const std::string text = inline_doc("").replace(inline_doc("").find("FROM scratch\\n"), 14,
                                                  "FROM scratch\\n#" + std::string(300'000, 'x') + "\\n");
  // The 14 characters replaced count the backslash and the n separately, so the text stays valid
  // TOML. The decoded Dockerfile is 13 + 1 + 300,000 + 1 = 300,015 bytes.
  write(doc, text);
  // A directory that another caller made but had not written when it
  // stopped holds only the lock file: it is written, not refused.
  const auto asset_dir = state() / "setup-assets" / hosket_api::hash::sha256_bytes(text).to_hex();
  // The name is computed as planning does it, from the document's bytes; otherwise the plan would
  // make a directory of its own beside this one.
  std::filesystem::create_directories(asset_dir);
  ::chmod(state().c_str(), 0700);
  ::chmod((state() / "setup-assets").c_str(), 0700);
  ::chmod(asset_dir.c_str(), 0700);
  write(asset_dir / std::string(kAssetLockName), "");
  auto p = plan(doc, Policy::OnlineRefresh);
  ASSERT_TRUE(p) << p.error().message();
  // Shows that the prepared directory was the one used, so the case above was really met.
  EXPECT_EQ(*p->asset_root, asset_dir);
  EXPECT_TRUE(verify_materialized_assets(p->content_sha256, *p->asset_root));
}

TEST_F(PlanTest, FailedCacheWriteLeavesNoTemporaryFile) {
  const auto doc = (dir_ / "setup.toml").string();
  write(doc, inline_doc());
  auto cache = SetupCache::under_state_dir(state()).value();
  // A directory now occupies the record's name, so the new record cannot be put there and the
  // write has to fail at that step.
  std::filesystem::create_directories(cache.record_path(doc));
  EXPECT_EQ(message(doc, Policy::OnlineRefresh), "setup acquisition: setup config cache filesystem operation failed");
  // The whole cache directory is listed, so a leftover under whatever name would show.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(cache.dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{cache.record_path(doc).filename().string()});
  // The document needs assets, but the failed cache write ends the plan before the store is
  // filled.
  EXPECT_TRUE(std::filesystem::is_empty(state() / "setup-assets"));
}

TEST_F(PlanTest, OfflinePlansUseOnlyTheCache) {
  const auto doc = (dir_ / "setup.toml").string();
  // The document does not exist yet either, but offline the message is about the cache.
  EXPECT_EQ(message(doc, Policy::OfflineCacheOnly), "setup acquisition: setup config cache is unavailable offline");
  write(doc, pinned_doc());
  auto refreshed = plan(doc, Policy::OnlineRefresh);
  ASSERT_TRUE(refreshed);
  // The file now differs from its record. The offline plan must still carry the digest of the text
  // that was refreshed.
  write(doc, pinned_doc() + "# edited\n");
  auto offline = plan(doc, Policy::OfflineCacheOnly);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->content_sha256, refreshed->content_sha256);
  std::filesystem::remove(doc);
  // With the document gone, the record alone has to be enough.
  EXPECT_TRUE(plan(doc, Policy::OfflineCacheOnly));
  // Another text naming the same file is another record.
  EXPECT_EQ(message((dir_ / "." / "setup.toml").string(), Policy::OfflineCacheOnly),
            "setup acquisition: setup config cache is unavailable offline");
}

// A refresh always replaces the record of its locator, even with the very
// bytes it already holds: the stored fetch time is the latest refresh's.
TEST_F(PlanTest, ARefreshReplacesTheRecordOfItsLocator) {
  const auto doc = (dir_ / "setup.toml").string();
  write(doc, pinned_doc());
  ASSERT_TRUE(plan(doc, Policy::OnlineRefresh));
  // The path depends on the locator's text, so it stays the same through all the rewrites below.
  const auto record = SetupCache::under_state_dir(state()).value().record_path(doc);
  const auto read_record = [&] {
    std::ifstream in(record, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Tells whether the record was replaced: writing into the existing file would keep its inode,
  // while a new file put in its place has another.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(record.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // The same record made at another time: its fetched-at is another value.
  std::string earlier = read_record();
  // XOR with a value other than zero always changes the byte. As the checks below show, the fetch
  // time takes up bytes 87 to 94, so the record stays well formed.
  earlier[87] = static_cast<char>(earlier[87] ^ 0x5a);
  // Removes the file first so that the bytes go into a new one, then restricts it to its owner.
  const auto put = [&](const std::string& bytes) {
    std::filesystem::remove(record);
    write(record, bytes);
    ::chmod(record.c_str(), 0600);
  };
  put(earlier);
  const auto old_inode = inode();
  ASSERT_TRUE(plan(doc, Policy::OnlineRefresh));
  EXPECT_NE(inode(), old_inode);
  const std::string rewritten = read_record();
  // Must hold before the slices are compared: substr throws when its start lies past the end.
  ASSERT_EQ(rewritten.size(), earlier.size());
  // Only the 8 bytes from 87 may differ. The two checks after this one cover everything before and
  // after them.
  EXPECT_NE(rewritten.substr(87, 8), earlier.substr(87, 8));
  EXPECT_EQ(rewritten.substr(0, 87), earlier.substr(0, 87));
  EXPECT_EQ(rewritten.substr(95), earlier.substr(95));

  // A damaged record is replaced by a whole one.
  put(earlier.substr(0, earlier.size() - 1));
  ASSERT_TRUE(plan(doc, Policy::OnlineRefresh));
  EXPECT_EQ(read_record().size(), earlier.size());
  // The offline plan reads the record back, which shows that it is whole and not merely of the
  // right size.
  EXPECT_TRUE(plan(doc, Policy::OfflineCacheOnly));

  // An edited document is stored, and offline plans then use it.
  const auto before = inode();
  write(doc, pinned_doc() + "# edited\n");
  auto refreshed = plan(doc, Policy::OnlineRefresh);
  ASSERT_TRUE(refreshed);
  EXPECT_NE(inode(), before);
  // Without the document, the offline plan can only get the edited text from its record.
  std::filesystem::remove(doc);
  auto offline = plan(doc, Policy::OfflineCacheOnly);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->content_sha256, refreshed->content_sha256);
  // Ties the digest to the document's exact bytes, the added comment line included.
  EXPECT_EQ(offline->content_sha256, hosket_api::hash::sha256_bytes(pinned_doc() + "# edited\n").to_hex());
}

// Many plans of one setup at once on a warm cache, a third of them offline:
// the refreshing ones replace the record under the offline readers, which
// must then read the record that replaced it, never fail.
TEST_F(PlanTest, OfflinePlansBesideRefreshesOfTheSameRecordAllSucceed) {
  const auto doc = (dir_ / "setup.toml").string();
  write(doc, pinned_doc());
  // Warms the cache first, since an offline thread that ran before any refresh would rightly find
  // no record.
  ASSERT_TRUE(plan(doc, Policy::OnlineRefresh));
  constexpr int kThreads = 32;
  constexpr int kPlansEach = 100;
  // Each thread appends only to its own element, so no lock is needed.
  std::vector<std::string> failures[kThreads];
  {
    // The inner block ends the threads' lives: each jthread joins when the vector is destroyed, so
    // failures is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Every thread drives a runtime of its own, so the plans meet only in the files on disk.
        auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
        if (!rt) {
          failures[t].push_back(rt.error().text());
          return;
        }
        // Of the numbers 0 to 31, the 11 divisible by three (0, 3, up to 30) plan offline and the
        // other 21 refresh, 100 times each.
        const Policy policy = t % 3 == 0 ? Policy::OfflineCacheOnly : Policy::OnlineRefresh;
        for (int i = 0; i < kPlansEach; ++i) {
          auto p = rt->block_on(plan_setup(SetupPlanRequest{state(), workspace(), doc, policy}));
          if (!p) failures[t].push_back(p.error().message());
        }
      });
  }
  for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});
}

TEST_F(PlanTest, BadInputGetsItsMessage) {
  const auto doc = (dir_ / "setup.toml").string();
  const auto link = (dir_ / "link.toml").string();
  write(doc, pinned_doc());
  std::filesystem::create_symlink(doc, link);
  // One byte more than 1 MiB. It is all one TOML comment, yet the expected message is that of a
  // failed read, not of an invalid document.
  write(dir_ / "big.toml", std::string(1'048'577, '#'));
  write(dir_ / "bad.toml", "version = 2\n");
  // The inline Dockerfile already takes this name among the generated files. The document itself
  // parses, so the clash is found only at materialisation.
  write(dir_ / "dup.toml", inline_doc("[[file]]\npath = \"Dockerfile\"\ncontent = \"\"\n"));
  // The path is refused while the document is parsed, before the asset store is involved.
  write(dir_ / "escape.toml", inline_doc("[[file]]\npath = \"a/../b\"\ncontent = \"\"\n"));
  // 127 more companion files of 250-byte names: their marker is past 32 KiB.
  std::string many;
  // The number is padded with zeros on the left to 250 characters, so every name is different. The
  // names alone come to 127 * 250 = 31,750 bytes, and the remaining marker content takes it past
  // 32,768.
  for (int i = 0; i < 127; ++i) many += fmt::format("[[file]]\npath = \"{:0>250}\"\ncontent = \"\"\n", i);
  write(dir_ / "many.toml", inline_doc(many));
  const struct {
    std::string locator;
    std::string message;
  } cases[] = {
      {"", "setup acquisition: setup config locator is invalid"},
      {link, "setup acquisition: setup config cache filesystem operation failed"},
      {(dir_ / "missing.toml").string(), "setup acquisition: setup config cache filesystem operation failed"},
      {(dir_ / "big.toml").string(), "setup acquisition: setup config cache filesystem operation failed"},
      {(dir_ / "bad.toml").string(), "setup acquisition: setup config document is invalid"},
      {(dir_ / "dup.toml").string(), "setup materialization: setup generated asset path is invalid"},
      {(dir_ / "escape.toml").string(), "setup acquisition: setup config document is invalid"},
      {(dir_ / "many.toml").string(), "setup materialization: existing setup assets conflict with the validated receipt"},
  };
  // All cases share one state directory. Each has its own locator, so none can be answered from
  // another's record.
  for (const auto& c : cases) EXPECT_EQ(message(c.locator, Policy::OnlineRefresh), c.message) << c.locator;
}

TEST_F(PlanTest, WorkspaceMustBeAPlainDirectory) {
  const auto doc = (dir_ / "setup.toml").string();
  write(doc, pinned_doc());
  // The link leads to the valid workspace, so a refusal can only be due to the link itself.
  std::filesystem::create_directory_symlink(workspace(), dir_ / "wslink");
  // A trailing separator makes the system follow a final link: "wslink/" and
  // "wslink//" are the link all the same.
  for (auto ws : {std::filesystem::path("relative"), dir_ / "nowhere", dir_ / "wslink",
                  std::filesystem::path((dir_ / "wslink").string() + "/"),
                  std::filesystem::path((dir_ / "wslink").string() + "//")}) {
    // The document is valid each time, which leaves the workspace as the only reason to fail.
    auto p = rt_.block_on(plan_setup(SetupPlanRequest{state(), ws, doc, Policy::OnlineRefresh}));
    ASSERT_FALSE(p) << ws;
    EXPECT_EQ(p.error().message(), "setup materialization: setup workspace is not a usable local directory");
  }
  // The real directory with a trailing separator is the directory.
  auto p = rt_.block_on(plan_setup(SetupPlanRequest{state(), workspace().string() + "/", doc, Policy::OnlineRefresh}));
  ASSERT_TRUE(p) << p.error().message();
  // The trailing separator is gone from the planned path, so both spellings give the same
  // workspace.
  EXPECT_EQ(p->workspace, std::filesystem::canonical(workspace()));
}

// Docker binds the host's root with "rslave" propagation whatever it is
// asked, so a setup that binds "/" could never be proved: refused when it is
// planned. The root as a workspace that binds only what lies below it, or
// nothing, is planned as any other.
TEST_F(PlanTest, AWorkspaceOfTheRootThatBindsItselfIsRefused) {
  const std::string head = "version = 1\n[app]\nimage = \"" + kPinned + "\"\n";
  const auto mount = [](std::string_view source) {
    return fmt::format("[[app.mount]]\nsource = \"{}\"\ntarget = \"/w\"\n", source);
  };
  // The first two cases spell the same directory differently, so comparing the source with "." as
  // text would miss the second. The last two show that the root is refused for being bound, not
  // for being the workspace.
  const struct {
    std::string name;
    std::string document;
    bool planned;
  } cases[] = {
      {"root bound as .", head + mount("."), false},
      {"root bound as ./.", head + mount("./."), false},
      {"a directory below the root", head + mount("usr"), true},
      {"no mount at all", head, true},
  };
  for (const auto& c : cases) {
    // c refers into the array, so the difference of addresses is its index: the files are 0.toml
    // to 3.toml, and each gets its own cache record.
    const auto doc = dir_ / (std::to_string(&c - cases) + ".toml");
    write(doc, c.document);
    auto p = rt_.block_on(plan_setup(SetupPlanRequest{state(), "/", doc.string(), Policy::OnlineRefresh}));
    // Stops here on a wrong result, so that p.error() below is reached only when a refusal was
    // expected.
    ASSERT_EQ(p.has_value(), c.planned) << c.name << ": " << (p ? std::string("planned") : p.error().message());
    if (!p) {
      EXPECT_EQ(p.error().message(), "setup materialization: setup workspace is not a usable local directory");
    }
  }
  // Binding the whole workspace of any other directory stays as it was.
  write(dir_ / "setup.toml", pinned_doc());
  auto p = rt_.block_on(plan_setup(SetupPlanRequest{state(), workspace(), (dir_ / "setup.toml").string(), Policy::OnlineRefresh}));
  EXPECT_TRUE(p) << p.error().message();
}

TEST_F(PlanTest, CorruptRecordsAreReportedNotRepaired) {
  const auto doc = (dir_ / "setup.toml").string();
  write(doc, pinned_doc());
  ASSERT_TRUE(plan(doc, Policy::OnlineRefresh));
  auto cache = SetupCache::under_state_dir(state()).value();
  const auto record = cache.record_path(doc);
  // The good record is kept so that each damaged one is made from it and not from the one before.
  std::string bytes;
  {
    std::ifstream in(record, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto rewrite = [&](const std::string& content) {
    std::filesystem::remove(record);
    write(record, content);
    ::chmod(record.c_str(), 0600);
  };
  // Three kinds of damage: a record cut to 10 bytes, one with a byte too many, and one of the
  // right length whose byte 11 is changed to 2.
  for (const std::string& bad : {bytes.substr(0, 10), bytes + "x", bytes.substr(0, 11) + '\2' + bytes.substr(12)}) {
    rewrite(bad);
    // Planned offline on purpose: a refresh would replace the damaged record and succeed.
    EXPECT_EQ(message(doc, Policy::OfflineCacheOnly), "setup acquisition: setup config cache record is corrupt");
  }
  // The record of one locator under another locator's name.
  rewrite(bytes);
  // The bytes are a valid record, but of doc. Being refused under the name for doc + "x" shows
  // that a record is tied to its locator and not merely to its file name.
  std::filesystem::copy_file(record, cache.record_path(doc + "x"));
  EXPECT_EQ(message(doc + "x", Policy::OfflineCacheOnly), "setup acquisition: setup config cache record is corrupt");
}

TEST(ManifestContext, AsManyEntriesAsTheCollectionAllowsAreKept) {
  vorn_test::TempDir dir;
  auto store = SetupAssetStore::under_state_dir(dir.path() / "state");
  ASSERT_TRUE(store);
  // The directory entry stands before the files inside it. With the Dockerfile, the directory and
  // 5,000 files there are 5,002 entries.
  std::vector<ManifestBuildEntry> entries = {ManifestBuildFile{"Dockerfile", "FROM scratch\n", false},
                                             ManifestBuildDirectory{"many"}};
  for (int i = 0; i < 5000; ++i)
    entries.push_back(ManifestBuildFile{"many/file-with-a-longer-name-" + std::to_string(i), "x", false});
  // The digest only names the context here. It is not computed from the entries, and verification
  // still accepts it.
  const std::string digest(64, 'e');
  auto assets = store->materialize_manifest_context(digest, "Dockerfile", entries);
  ASSERT_TRUE(assets) << assets.error().message();
  EXPECT_TRUE(verify_materialized_assets(digest, *assets));
  // Found complete the second time.
  EXPECT_TRUE(store->materialize_manifest_context(digest, "Dockerfile", entries));
}

TEST(StagedBuildContext, CarriesReadableModesAndGoesAway) {
  vorn_test::TempDir dir;
  auto store = SetupAssetStore::under_state_dir(dir.path() / "state");
  ASSERT_TRUE(store);
  const std::string digest(64, 'd');
  // The last field marks a file as executable, which decides between 0755 and 0644 in the staged
  // copy.
  std::vector<ManifestBuildEntry> entries = {ManifestBuildFile{"Dockerfile", "FROM scratch\nCOPY . /app\n", false},
                                             ManifestBuildDirectory{"bin"},
                                             ManifestBuildFile{"bin/run.sh", "echo hi\n", true},
                                             ManifestBuildFile{"data.txt", std::string(300 * 1024, 'x'), false}};
  auto assets = store->materialize_manifest_context(digest, "Dockerfile", entries);
  ASSERT_TRUE(assets);
  // The store keeps its own copy owner-only.
  EXPECT_EQ(std::filesystem::status(*assets / "data.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));

  // Kept outside the block, so the path can still be checked after the staged copy is destroyed.
  std::filesystem::path root;
  {
    auto staged = stage_build_context(digest, *assets);
    ASSERT_TRUE(staged) << staged.error().message();
    root = staged->root();
    struct Case {
      std::string path;
      std::filesystem::perms mode;
    };
    // The empty path stands for the root of the copy itself.
    const std::vector<Case> cases = {{"", std::filesystem::perms(0755)},
                                     {"Dockerfile", std::filesystem::perms(0644)},
                                     {"bin", std::filesystem::perms(0755)},
                                     {"bin/run.sh", std::filesystem::perms(0755)},
                                     {"data.txt", std::filesystem::perms(0644)}};
    for (const auto& c : cases)
      EXPECT_EQ(std::filesystem::symlink_status(root / c.path).permissions() & std::filesystem::perms::all, c.mode)
          << c.path;
    std::ifstream in(root / "data.txt", std::ios::binary);
    // Compares all 307,200 bytes, so a copy cut short would be noticed.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(300 * 1024, 'x'));
    // The marker and the lock belong to the store. In the copy, "COPY . /app" would carry them
    // into the image and change what is built.
    EXPECT_FALSE(std::filesystem::exists(root / std::string(kAssetMarkerName)));
    EXPECT_FALSE(std::filesystem::exists(root / std::string(kAssetLockName)));
    // Its holder keeps the copy from everyone else.
    EXPECT_EQ(std::filesystem::status(root.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0700));
  }
  // The private directory around the copy goes too, not just the root inside it.
  EXPECT_FALSE(std::filesystem::exists(root.parent_path()));

  // A changed asset is not staged.
  std::filesystem::permissions(*assets / "data.txt", std::filesystem::perms(0600));
  { std::ofstream(*assets / "data.txt", std::ios::binary) << "changed"; }
  // Staging verifies the assets first, so a build cannot start from content that differs from what
  // was materialised.
  EXPECT_EQ(stage_build_context(digest, *assets).error(), SetupMaterializeError(SetupMaterializeError::Kind::AssetsConflict));
}

TEST(Redaction, SecretQueryValuesNeverReachRecords) {
  // Names match in either case, as API_KEY shows, and loosely: author is hidden too, while v, sv
  // and X-Amz-Date stay. An empty value has nothing to hide and loses its "=", so "token=&secret"
  // becomes "token&secret". An empty first parameter is dropped, but one in the middle is kept.
  const struct {
    std::string in, out;
  } cases[] = {
      {"https://h/s.toml?token=abc&v=2", "https://h/s.toml?token=[redacted]&v=2"},
      {"https://h/s.toml?API_KEY=1&author=me", "https://h/s.toml?API_KEY=[redacted]&author=[redacted]"},
      {"https://h/s.toml?token=&secret", "https://h/s.toml?token&secret"},
      {"a?&b=1", "a?b=1"},
      {"a?b=1&&c=2", "a?b=1&&c=2"},
      {"a?", "a?"},
      {"plain", "plain"},
      // Signed URLs carry their secret as a signature or a key.
      {"https://h/s.toml?sv=1&sig=abc", "https://h/s.toml?sv=1&sig=[redacted]"},
      {"https://h/s.toml?X-Amz-Signature=ab&X-Amz-Date=1", "https://h/s.toml?X-Amz-Signature=[redacted]&X-Amz-Date=1"},
      {"https://h/s.toml?key=k&access_key=a", "https://h/s.toml?key=[redacted]&access_key=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_locator(c.in), c.out) << c.in;
  // A resolved locator has to be more than a local path, which is refused here with its own error
  // kind.
  EXPECT_EQ(validate_resolved_locator("/local/path").error().kind(), SetupAcquireError::Kind::ResolvedLocatorInvalid);
}

TEST(DocumentFormat, ComposeByTheLocatorsName) {
  const std::string compose = "services:\n  app:\n    image: " + kPinned + "\n";
  // The ending is compared without regard to case, so .YML selects the Compose format.
  EXPECT_TRUE(parse_setup_document("/x/compose.YML", compose));
  // Only the last ending counts. With .txt the same text is not read as Compose, and parsing
  // fails.
  EXPECT_FALSE(parse_setup_document("/x/compose.yml.txt", compose));
  // The query is not part of the name, so a .yaml inside it does not select Compose.
  EXPECT_FALSE(parse_setup_document("https://h/setup?f=.yaml", compose));
}

TEST(HostSocket, ExactPathsOnly) {
  // The two paths give different values, so the plan can tell which one was written. Nothing is
  // normalised: a trailing slash or other letter case is no match.
  EXPECT_EQ(from_host_path("/var/run/docker.sock"), SetupHostDockerSocketSource::VarRunDockerSock);
  EXPECT_EQ(from_host_path("/run/docker.sock"), SetupHostDockerSocketSource::RunDockerSock);
  EXPECT_FALSE(from_host_path("/run/docker.sock/"));
  EXPECT_FALSE(from_host_path("/RUN/docker.sock"));
}

}  // namespace
}  // namespace vorn_setup
