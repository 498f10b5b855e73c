// vorn-widget, the test stand-in: `vorn-widget --state-dir DIR [--autostart]`
// greets the daemon of DIR (an explicit start unless --autostart), then polls
// it every 250 ms, so the daemon sees it connected. Every command it receives
// is appended, one compact JSON line each, to the file named by
// VORN_FAKE_WIDGET_RECORD (with its argv first, as "argv: …"). A quit ends
// it; so does a minute without a daemon. Test-only; never installed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/client.hpp"

int main(int argc, char** argv) {
  namespace ae = hosket_api::async_engine;
  using R = vorn_service::ci::wire::CiRequest;
  using C = vorn_service::ci::wire::WidgetCommand;
  using namespace std::chrono_literals;
  std::optional<std::filesystem::path> state_dir;
  bool autostart = false;
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    joined += (i > 1 ? " " : "") + std::string(a);
    if (a == "--state-dir" && i + 1 < argc) {
      state_dir = argv[++i];
      joined += " " + std::string(argv[i]);
    } else if (a == "--autostart") {
      autostart = true;
    }
  }
  if (!state_dir) return 2;
  const char* record_env = std::getenv("VORN_FAKE_WIDGET_RECORD");
  const std::filesystem::path record = record_env != nullptr ? record_env : "/dev/null";
  auto append = [&](const std::string& line) {
    std::ofstream(record, std::ios::app) << line << "\n";
  };
  append("argv: " + joined);
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) return 1;
  const vorn_service::client::Client client(*state_dir);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string session = "fake-widget-" + std::to_string(pid);
  auto last_answer = std::chrono::steady_clock::now();
  bool greeted = false;
  while (std::chrono::steady_clock::now() - last_answer < 60s) {
    if (!greeted) {
      auto hello = rt->block_on(vorn_service::ci::client::ci_widget(client, R{R::WidgetHello{pid, session, !autostart}}));
      if (hello) {
        greeted = true;
        last_answer = std::chrono::steady_clock::now();
        if (!hello->allowed) return 0;
      }
    } else {
      auto polled = rt->block_on(vorn_service::ci::client::ci_widget(client, R{R::WidgetPoll{pid}}));
      if (polled) {
        last_answer = std::chrono::steady_clock::now();
        for (const auto& command : polled->commands) {
          vorn_service::ci::json::Writer w;
          vorn_service::ci::wire::write(w, command);
          append(w.take());
          if (std::holds_alternative<C::Quit>(command.value)) return 0;
        }
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  return 0;
}
