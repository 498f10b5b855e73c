/*
 * Fetches the daemon's jobs view as JSON, adds container ids from Docker, and prints it as a table
 * or as the JSON itself. The view stays untyped throughout: small lookup helpers turn a missing or
 * wrongly typed member into a null pointer or an empty optional, and the table prints a default
 * for it. Docker lookups are optional extras, so only bad arguments or a failed daemon call change
 * the exit status.
 */
#include "verb_jobs.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cli_util.hpp"
#include "daemon_call.hpp"
#include "vorn_engine/docker_api.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/mcp/state_dir.hpp"

namespace vorn_native::jobs {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn_service::client::Client;

// The pointer refers into `object` and holds only while that stays alive and unchanged. A value
// that is not an object has no members, so odd input gives null here and no exception.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member in its JSON form; an absent one prints as null.
std::string json_form(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v ? v->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
}

std::optional<std::string> text_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Floats, negatives and non-numbers count as absent. A number stored as signed is accepted when it
// is not negative, since a JSON value built in code may hold 5 that way.
std::optional<std::uint64_t> unsigned_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The shortest decimal text that reads back as the same double (4 for 4.0).
std::string shortest(double value) { return fmt::format("{}", value); }

// Width is counted in code points: bytes of the form 10xxxxxx continue a UTF-8 character and are
// skipped, so `é`, two bytes, counts as one. Text at or over the width is returned whole.
std::string pad_left(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  for (const char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars >= width ? std::string(s) : std::string(width - chars, ' ') + std::string(s);
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  for (const char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars >= width ? std::string(s) : std::string(s) + std::string(width - chars, ' ');
}

// The heading and the job rows both come through here, which keeps the columns in line. The
// workspace is last and unpadded, so its length shifts nothing.
std::string row(std::string_view id, std::string_view state, std::string_view lane, std::string_view slot,
                std::string_view age, std::string_view idle, std::string_view key, std::string_view workspace) {
  return fmt::format("{}  {}  {}  {}  {}  {}  {}  {}\n", pad_left(id, 5), pad_right(state, 10), pad_right(lane, 7),
                     pad_left(slot, 4), pad_left(age, 7), pad_left(idle, 6), pad_right(key, 28), workspace);
}

std::string joined_texts(const json* array) {
  std::string out;
  if (!array || !array->is_array()) return out;
  for (const auto& e : *array) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += e.get<std::string>();
  }
  return out;
}

std::uint64_t now_millis() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge unsigned number, so it counts as 0.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int unavailable(bool json_flag, const fs::path& state_dir) {
  if (json_flag) {
    cli::write_out(cli::json_line(json{{"action", "jobs"}, {"daemon", "unavailable"}}));
  } else {
    cli::write_err(
        fmt::format("vorn jobs: no daemon answered for {} (or it predates `vorn jobs`)\n", cli::display(state_dir)));
  }
  return 1;
}

}  // namespace

void emit(std::string_view text) { (void)cli::write_out(text); }

int fail() {
  cli::write_err(fmt::format("usage: {}\n", kUsage));
  return 2;
}

// At most two units are kept: 3599 gives 59m59s, while 3661 gives 1h01m and loses its last second.
// Hours are not folded into days.
std::string duration(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

// The length is counted first, so text that fits comes back without the mark. With max 4, `abcdef`
// keeps three characters and becomes `abc~`. With max 0 a non-empty text still gives `~`.
std::string truncate(std::string_view text, std::size_t max) {
  std::size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars <= max) return std::string(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // The cut falls only on the first byte of a character, so a multi-byte one is not split.
    if (starts && kept == (max == 0 ? 0 : max - 1)) break;
    if (starts) ++kept;
    out += text[i];
  }
  return out + "~";
}

std::string table(const json& view, std::uint64_t now_ms) {
  // Stands in for missing objects, so a partial answer still prints, with null or a default in
  // each gap.
  static const json kEmpty = json::object();
  const json* cap_p = member(view, "capacity");
  const json& cap = cap_p ? *cap_p : kEmpty;
  std::string cpu_text = "unlimited CPUs";
  if (const json* c = member(cap, "cpus_per_slot"); c && c->is_number() && c->get<double>() > 0)
    cpu_text = fmt::format("{} CPUs", c->is_number_float() ? shortest(c->get<double>()) : c->dump());
  std::string stall = "off";
  if (auto s = unsigned_of(cap, "stall_seconds")) stall = fmt::format("{}s", *s);
  const json* proxy = member(cap, "docker_proxy");
  const bool proxy_on = proxy && proxy->is_boolean() && proxy->get<bool>();
  std::string out = fmt::format(
      "runner slots: {} x {} (host {} CPUs), control slots: {}, stall teardown: {}, docker proxy: {}\n",
      json_form(cap, "runner_slots"), cpu_text, json_form(cap, "host_cpus"), json_form(cap, "control_slots"), stall,
      proxy_on ? "on" : "off");
  const json* lanes_p = member(view, "lanes");
  const json& lanes = lanes_p ? *lanes_p : kEmpty;
  for (const std::string_view lane : {std::string_view("runner"), std::string_view("control")}) {
    const json* l = member(lanes, lane);
    const json& lv = l ? *l : kEmpty;
    out += fmt::format("{:>7}: {} running, {} queued\n", lane, json_form(lv, "running"), json_form(lv, "queued"));
  }
  const json* list = member(view, "jobs");
  if (!list || !list->is_array() || list->empty()) return out + "no jobs\n";
  out += row("ID", "STATE", "LANE", "SLOT", "AGE", "IDLE", "KEY", "WORKSPACE / CONTAINERS");
  for (const auto& job : *list) {
    std::string slot = "-";
    // Slots count from 0 in the view and from 1 in the table. The largest value is printed
    // unchanged, because adding 1 would wrap it to 0.
    if (auto s = unsigned_of(job, "slot")) slot = *s == UINT64_MAX ? fmt::format("{}", *s) : fmt::format("{}", *s + 1);
    std::string age;
    // Age runs from the start, or from submission when there is no start, up to the finish or else
    // to now. From 1000 to 62500 is 61500 ms, so 1m01s; an end before the start gives 0s.
    const auto start = unsigned_of(job, "started_ms") ? unsigned_of(job, "started_ms") : unsigned_of(job, "submitted_ms");
    if (start) {
      const std::uint64_t end = unsigned_of(job, "finished_ms").value_or(now_ms);
      age = duration(end > *start ? (end - *start) / 1000 : 0);
    }
    std::string idle;
    if (auto i = unsigned_of(job, "idle_seconds")) idle = duration(*i);
    out += row(json_form(job, "id"), text_of(job, "state").value_or("?"), text_of(job, "class").value_or("?"), slot, age,
               idle, truncate(text_of(job, "key").value_or(""), kKeyWidth), text_of(job, "workspace").value_or(""));
    // Seven spaces, the id column and the gap after it, so the detail lines begin under STATE.
    const std::string indent = std::string(5, ' ') + "  ";
    if (const json* r = member(job, "run")) {
      std::string caches = joined_texts(member(*r, "caches"));
      out += fmt::format("{}task {} in {}; run {}; docker: {} requests, {} creates; live containers: [{}]; caches: {}\n",
                         indent, text_of(*r, "task").value_or(""), text_of(*r, "container").value_or("-"),
                         text_of(*r, "run").value_or(""), json_form(*r, "docker_requests"),
                         json_form(*r, "docker_creates"), joined_texts(member(*r, "containers")),
                         caches.empty() ? "-" : caches);
    }
    if (auto e = text_of(job, "error")) out += fmt::format("{}error: {}\n", indent, truncate(*e, kErrorWidth));
  }
  if (auto omitted = unsigned_of(view, "jobs_omitted"); omitted && *omitted > 0)
    out += fmt::format("{} more jobs not shown\n", *omitted);
  return out;
}

void enrich(json& view) {
  json* list = view.is_object() && view.contains("jobs") ? &view["jobs"] : nullptr;
  if (!list || !list->is_array()) return;
  const auto api = vorn_engine::DockerApi::from_environment();
  if (!api) return;
  for (auto& job : *list) {
    // Jobs without a `run` object are passed over; each of the others with a text run id costs one
    // Docker query.
    if (!job.is_object() || !job.contains("run") || !job["run"].is_object()) continue;
    json& run = job["run"];
    const auto id = text_of(run, "run");
    if (!id) continue;
    auto ids = api->labelled("containers", kRunLabel, *id);
    if (!ids) continue;
    run["containers"] = *ids;
  }
}

int run(std::span<const std::string> args) {
  const auto options = cli::parse_state_dir_options(args);
  if (!options) return fail();
  const std::optional<fs::path>& state_dir = options->state_dir;
  const bool json_flag = options->json;
  const fs::path dir = state_dir ? *state_dir : vorn_service::mcp::default_state_dir();
  auto answer = cli::call_daemon(dir, [](const Client& c) { return c.jobs(); });
  if (!answer) return unavailable(json_flag, dir);
  json view = std::move(*answer);
  // Runs before the output form is chosen, so the JSON carries the containers too. It reports no
  // failure, and the view is printed either way.
  enrich(view);
  if (json_flag) emit(cli::json_line(view));
  else emit(table(view, now_millis()));
  return 0;
}

}  // namespace vorn_native::jobs
