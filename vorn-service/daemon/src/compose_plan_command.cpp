/*
 * Turns command-line words into a printed Compose plan. The words are checked first, then the file
 * is read up to a fixed limit, checked for size and encoding, and handed to the planner as text.
 * Each stage returns at its first failure, so the output stream receives nothing unless a plan was
 * made.
 */
#include "vorn_service/compose_plan_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_core/compose.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_service {

namespace {

constexpr std::size_t kMaxComposeFileBytes = 1'048'576;
constexpr int kStatusFailure = 1;
constexpr int kStatusUsage = 2;

int compose_failure(std::ostream& err, std::string_view message) {
  err << "vorn compose plan: " << message << '\n';
  err.flush();
  return kStatusFailure;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) { return vorn_base::is_utf8(s); }

// Keeps a failed open apart from a failed read, since the caller prints a different message for
// each.
enum class ReadOutcome { Ok, OpenFailed, ReadFailed };

// Reads at most limit + 1 bytes, so that an oversized file is recognised
// without reading all of it.
ReadOutcome read_bounded(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadOutcome::OpenFailed;
  text.clear();
  char buf[65536];
  ReadOutcome outcome = ReadOutcome::Ok;
  // The loop still runs when the text is exactly at the limit. After sixteen full reads of 65536
  // bytes the size is 1048576, so one more byte is requested; if it arrives, the size becomes
  // 1048577 and the file is known to be too large.
  while (text.size() <= kMaxComposeFileBytes) {
    const std::size_t want = std::min(sizeof buf, kMaxComposeFileBytes + 1 - text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      outcome = ReadOutcome::ReadFailed;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return outcome;
}

}  // namespace

int run_compose_plan(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> file;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--file") {
      if (file || i + 1 >= args.size()) return kStatusUsage;
      // Takes the next word whatever it looks like, so "--file --json" names a file called --json.
      file = args[++i];
    } else if (args[i] == "--json") {
      if (json) return kStatusUsage;
      json = true;
    } else {
      return kStatusUsage;
    }
  }
  if (!file) return kStatusUsage;
  // A path with a NUL byte cannot name a file.
  if (file->find('\0') != std::string::npos) return compose_failure(err, "could not open Compose file");

  std::string text;
  switch (read_bounded(*file, text)) {
    case ReadOutcome::OpenFailed: return compose_failure(err, "could not open Compose file");
    case ReadOutcome::ReadFailed: return compose_failure(err, "could not read Compose file");
    case ReadOutcome::Ok: break;
  }
  // A file of exactly the limit passes; only the extra byte fetched by the bounded read trips
  // this.
  if (text.size() > kMaxComposeFileBytes)
    return compose_failure(err, fmt::format("Compose file exceeds the {}-byte limit", kMaxComposeFileBytes));
  if (!valid_utf8(text)) return compose_failure(err, "Compose file is not valid UTF-8");

  auto plan = vorn_core::compose::parse_and_plan_compose_yaml(text);
  if (!plan) return compose_failure(err, plan.error().display());

  if (json) {
    nlohmann::json reply = nlohmann::json::object();
    reply["action"] = "compose_plan";
    reply["applied"] = false;
    reply["digest"] = plan->digest;
    reply["document"] = plan->document;
    reply["normalized_json"] = plan->normalized_json;
    reply["version"] = plan->version;
    // Document texts are valid UTF-8; replace rather than throw should one not be.
    out << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    // Joins the names in the order the document's container yields them; without services the line
    // ends after its label.
    std::string names;
    for (const auto& [name, service] : plan->document.services) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    out << "compose plan (not applied)\n"
        << "version: " << plan->version << '\n'
        << "digest: " << plan->digest << '\n'
        << "services: " << names << '\n';
  }
  out.flush();
  return 0;
}

}  // namespace vorn_service
