// ui-seed STATE_DIR: writes finished runs into the run store of STATE_DIR
// (no daemon may be running there) with the store's own writers, for the
// dashboard's rendering tests, and prints one JSON object naming them:
//   failed   - a failed run with a tree, a first failure and markup in every text
//   big      - a run whose log holds 45,000 lines
//   empty    - a run with no jobs
//   success, cancelled, timed_out, incomplete, refused, error - one run each
// Test-only; never installed.

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sample_record.hpp"
#include "vorn_service/ci/run_store.hpp"

namespace {

namespace ci = vorn_service::ci;
using ci::model::ItemConclusion;
using ci::model::ItemStatus;

// If a page inserted this as HTML, the image would fail to load and its handler would change the
// document title, which a rendering test can observe.
constexpr std::string_view kMarkup = "<img src=x onerror=\"document.title='pwned'\">";

// Pads the number to 12 digits, so 1 gives 5eed0000-0000-4000-8000-000000000001. Each run needs
// its own number, or two would share an ID and a directory.
std::string run_id(int n) { return fmt::format("5eed0000-0000-4000-8000-{:012}", n); }

// Takes the shared sample record and overrides what the seeds vary; fields not set here keep the
// sample's values. Each run starts 1 s after its creation and ends 29 s later.
ci::wire::RunRecord base(int n, ci::wire::Conclusion conclusion, double created) {
  auto r = ci::test_records::sample_record();
  r.id = run_id(n);
  r.state = ci::wire::RunState::Done;
  r.conclusion = conclusion;
  r.created_at = created;
  r.started_at = created + 1;
  r.finished_at = created + 30;
  // Every conclusion but success gets exit code 1, cancelled and refused runs included.
  r.act_exit_code = conclusion == ci::wire::Conclusion::Success ? 0 : 1;
  r.cleanup = "removed";
  return r;
}

bool write_log(const ci::store::Store& store, const std::string& id, int lines, const std::string& job,
               const std::string& section, const std::string& text_prefix) {
  auto writer = store.log_writer(id);
  if (!writer) return false;
  for (int i = 0; i < lines; ++i) {
    ci::model::LogRecord rec;
    rec.seq = static_cast<std::uint64_t>(i) + 1;  // sequence numbers start at 1
    rec.stream = "stdout";
    rec.job = job;
    rec.section = section;
    rec.text = fmt::format("{} {}", text_prefix, i);
    (void)writer->append(rec);
  }
  return writer->flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: ui-seed STATE_DIR\n", stderr);
    return 2;
  }
  const std::filesystem::path state = argv[1];
  auto opened = ci::store::Store::open(state);
  if (!opened) return 1;
  const auto& store = *opened;
  nlohmann::json out = nlohmann::json::object();
  // Each run adds 100 before use, so the first is created at 1700000100 and the eighth and last at
  // 1700000800. The step is longer than a run's 30 s, so no two overlap.
  double t = 1700000000;

  // The failed run: markup in every text the pages show.
  {
    auto r = base(1, ci::wire::Conclusion::Failure, t += 100);
    // Made before the log writer is opened and the record is saved.
    std::filesystem::create_directories(store.run_dir(r.id));
    const std::string m(kMarkup);
    r.workflow = ".github/workflows/" + m + ".yml";
    r.actor = "dev" + m;
    r.branch = "main" + m;
    r.reason = "step failed " + m;
    using ci::test_records::section;
    auto ok = section("1", "Checkout", "main", ItemStatus::Completed, ItemConclusion::Success);
    ok.first_seq = 0;
    ok.last_seq = 1;
    ok.duration_ms = 120;
    auto bad = section("2", "Test " + m, "main", ItemStatus::Completed, ItemConclusion::Failure);
    bad.first_seq = 2;
    bad.last_seq = 5;
    bad.duration_ms = 2500;
    bad.exit_code = 1;
    const auto skipped = section("3", "Upload", "post", ItemStatus::Completed, ItemConclusion::Skipped);
    ci::model::Job build, lint;
    // The markup sits in the key but not in job_id. The log records below must use this same key
    // to belong to the job.
    build.key = "build" + m;
    build.job_id = "build";
    build.name = "Build";
    build.status = ItemStatus::Completed;
    build.conclusion = ItemConclusion::Failure;
    build.reason = "exit 1 " + m;
    build.sections = {ok, bad, skipped};
    lint.key = "lint";
    lint.job_id = "lint";
    lint.name = "Lint";
    lint.status = ItemStatus::Completed;
    lint.conclusion = ItemConclusion::Success;
    // The group takes copies, so both jobs must be filled in completely before this line.
    r.tree.groups = {ci::model::Group{"0", {build, lint}}};
    {
      auto writer = store.log_writer(r.id);
      if (!writer) return 1;
      std::uint64_t seq = 1;
      // One counter serves both jobs, so the numbers run on through the whole log: build has 1 to
      // 6 and lint has 7.
      auto add = [&](const std::string& job, const std::string& section, const std::string& text) {
        ci::model::LogRecord rec;
        rec.seq = seq++;
        rec.stream = "stdout";
        rec.job = job;
        rec.section = section;
        rec.text = text;
        (void)writer->append(rec);
      };
      add(build.key, "main:1", "checking out");
      add(build.key, "main:1", "checked out");
      add(build.key, "main:2", "running tests " + m);
      add(build.key, "main:2", "FAIL: expected 2, got 3");
      add(build.key, "main:2", "line " + m);
      add(build.key, "main:2", "exit status 1");
      add("lint", "main:1", "lint clean");
      if (!writer->flush()) return 1;
      // seq is the next free number, 8 after seven records, so the count is one less.
      r.log_records = seq - 1;
    }
    // Saved after the log is flushed, so the stored record count describes lines already handed
    // over.
    if (!store.save_run(r)) return 1;
    out["failed"] = r.id;
    // Handed out so that a test can look for the exact text on the page.
    out["markup"] = m;
  }
  // 45,000 log lines.
  {
    auto r = base(2, ci::wire::Conclusion::Success, t += 100);
    std::filesystem::create_directories(store.run_dir(r.id));
    ci::model::Job job;
    job.key = "many";
    job.job_id = "many";
    job.name = "Many";
    job.status = ItemStatus::Completed;
    job.conclusion = ItemConclusion::Success;
    r.tree.groups = {ci::model::Group{"0", {job}}};
    if (!write_log(store, r.id, 45000, "many", "main:1", "line")) return 1;
    // Must equal the number of lines given to write_log above.
    r.log_records = 45000;
    if (!store.save_run(r)) return 1;
    out["big"] = r.id;
  }
  // No jobs at all.
  {
    auto r = base(3, ci::wire::Conclusion::Error, t += 100);
    std::filesystem::create_directories(store.run_dir(r.id));
    r.reason = "the workflow could not be read";
    if (!store.save_run(r)) return 1;
    out["empty"] = r.id;
  }
  // One run per other conclusion.
  int n = 10;
  // Failure and Error are left out because runs 1 and 3 already have them. The IDs start at 10,
  // clear of the three above, and go up to 14 for refused.
  for (auto [word, c] : std::initializer_list<std::pair<const char*, ci::wire::Conclusion>>{
           {"success", ci::wire::Conclusion::Success},
           {"cancelled", ci::wire::Conclusion::Cancelled},
           {"timed_out", ci::wire::Conclusion::TimedOut},
           {"incomplete", ci::wire::Conclusion::Incomplete},
           {"refused", ci::wire::Conclusion::Refused}}) {
    auto r = base(n++, c, t += 100);
    std::filesystem::create_directories(store.run_dir(r.id));
    if (!store.save_run(r)) return 1;
    out[word] = r.id;
  }
  // Printed once at the end, so a seeding that fails on the way exits with 1 and names no runs.
  std::puts(out.dump().c_str());
  return 0;
}
