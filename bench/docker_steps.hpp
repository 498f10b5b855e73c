#pragma once
// The floor of a job that runs Docker CLI processes: the very commands the
// daemon ran, recorded by a `docker` first on its PATH that logs its
// arguments, working directory and exit status around the real program, and
// replayed bare (exec to exit, one after another) beside the timed job.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn_bench {

struct DockerStep {
  std::string cwd;
  int status = 0;                 // its exit status when recorded
  std::vector<std::string> argv;  // without the program
};

// Starts `bin daemon serve --state-dir state` with its output on the null
// device and `path_front` first on its PATH when given; its pid.
inline pid_t fork_daemon(const std::filesystem::path& bin, const std::filesystem::path& state,
                         const std::optional<std::filesystem::path>& path_front) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (path_front) {
      const char* path = std::getenv("PATH");
      ::setenv("PATH", (path_front->string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(bin.c_str(), "vorn", "daemon", "serve", "--state-dir", state.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The real `docker` on PATH, before any recorder is put in front of it.
inline std::optional<std::filesystem::path> real_docker() {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(start, end - start)) / "docker";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Writes the recorder into dir/bin and returns that folder. A build's
// context is copied aside, since the daemon removes its staged copy once
// the build has ended, so that the replay builds the same files.
inline std::filesystem::path install_docker_recorder(const std::filesystem::path& dir,
                                                     const std::filesystem::path& docker) {
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "contexts");
  const auto script = dir / "bin" / "docker";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "here=$PWD\n"
        << "if [ \"$1\" = build ]; then here='" << (dir / "contexts").string()
        << "'/$$; mkdir -p \"$here\" && cp -a . \"$here\"; fi\n"
        << "'" << docker.string() << "' \"$@\"\n"
        << "status=$?\n"
        << "printf '%s\\0' \"$here\" \"$status\" \"$#\" \"$@\" >> '" << (dir / "log").string() << "'\n"
        << "exit $status\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return dir / "bin";
}

// The NUL-terminated fields of a recorder's log, in order; a last field
// without its NUL is left out.
inline std::vector<std::string> nul_fields(const std::string& text) {
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string::npos) break;
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// The steps logged since the last call, in order; the log starts again empty.
inline std::vector<DockerStep> take_recorded(const std::filesystem::path& dir) {
  std::string text;
  {
    std::ifstream in(dir / "log", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(dir / "log", std::ios::trunc);
  const std::vector<std::string> fields = nul_fields(text);
  std::vector<DockerStep> steps;
  for (std::size_t i = 0; i + 2 < fields.size();) {
    DockerStep step{fields[i], std::stoi(fields[i + 1]), {}};
    const std::size_t n = std::stoul(fields[i + 2]);
    i += 3;
    for (std::size_t k = 0; k < n && i < fields.size(); ++k, ++i) step.argv.push_back(fields[i]);
    steps.push_back(std::move(step));
  }
  return steps;
}

// One line per step, for the benchmark's output.
inline std::string describe(const std::vector<DockerStep>& steps) {
  std::string out;
  for (const auto& s : steps) {
    out += "    docker";
    for (const auto& a : s.argv) out += " " + a;
    if (s.status != 0) out += "   (exits " + std::to_string(s.status) + ")";
    out += "\n";
  }
  return out;
}

// The steps run bare, one after another, their output discarded: seconds,
// or nothing when one of them exited otherwise than
// when it was recorded.
inline std::optional<double> replay(const std::vector<DockerStep>& steps, const std::filesystem::path& docker) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& step : steps) {
    std::vector<std::string> args{"docker"};
    args.insert(args.end(), step.argv.begin(), step.argv.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, step.cwd.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, docker.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != step.status) {
      std::fprintf(stderr, "replayed step failed (status %d):%s", status, describe({step}).c_str());
      return std::nullopt;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `cmd` through the shell; its exit status (-1 when it did not exit),
// with its standard output appended to `out` when given.
inline int sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    if (out) out->append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `s` as one single-quoted shell word.
inline std::string shell_word(std::string_view s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether `pid` has a child process right now.
inline bool has_children(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string first;
    if (children >> first) return true;
  }
  return false;
}

// Waits until `pid` has run no child for half a second, at most 60 s.
inline void wait_until_quiet(pid_t pid) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < give_up) {
    if (has_children(pid)) quiet_since = std::chrono::steady_clock::now();
    else if (std::chrono::steady_clock::now() - quiet_since >= 500ms) return;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace vorn_bench
