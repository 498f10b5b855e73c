#include "vorn_service/registry_actor.hpp"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "hosket_api/random.hpp"

namespace vorn_service::registry_actor {

namespace ae = hosket_api::async_engine;

std::chrono::system_clock::time_point system_wall_clock() { return std::chrono::system_clock::now(); }

namespace {

// Bytes of entropy in a life identifier.
constexpr std::size_t kLifeBytes = 8;

// Sixteen hexadecimal digits that tell this actor's life from every other;
// should the entropy source fail, the process id and the start instant serve.
std::string new_life() {
  std::array<std::uint8_t, kLifeBytes> bytes{};
  if (hosket_api::random::os_entropy_fill(bytes.data(), bytes.size()) == 0) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
  }
  auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("{:x}{:08x}", static_cast<std::uint64_t>(ns), static_cast<std::uint32_t>(::getpid()));
}

struct ReleaseOnUnwind {
  std::optional<vorn_registry::Registry>& registry;
  bool done = false;
  ~ReleaseOnUnwind() {
    if (!done) registry.reset();
  }
};

struct Handback {
  vorn_registry::Registry registry;
  BodyEnv env;
};

}  // namespace

Async<void> registry_actor(vorn_registry::Registry registry, ae::Receiver<DbCommand> commands, WallClock clock,
                           std::chrono::milliseconds cache_quiet) {
  std::optional<vorn_registry::Registry> held(std::move(registry));
  BodyEnv env{clock ? clock : &system_wall_clock, true, new_life()};
  // Whether a body ran since the page cache was last given back.
  bool cached = false;
  for (;;) {
    std::optional<DbCommand> command;
    if (cached) {
      auto next = co_await ae::timeout(cache_quiet, commands.recv());
      if (!next) {
        // Idle: the pages go back to the system, not only to the allocator,
        // and the next command reads what it needs from the file again.
        auto release = ae::launch_blocking([reg = std::move(*held)]() mutable {
          reg.connection().release_cache();
          ::malloc_trim(0);
          return std::move(reg);
        });
        held.reset();
        auto released = co_await release.join();
        if (!released) co_return;
        held.emplace(std::move(*released));
        cached = false;
        continue;
      }
      command = std::move(*next);
    } else {
      command = co_await commands.recv();
    }
    if (!command) co_return;  // every handle is gone
    if (auto* stop = std::get_if<DbCommand::Stop>(&command->value)) {
      // Close the registry (and release the writer lock) before the
      // acknowledgement, so that a caller of stop finds the lock free.
      held.reset();
      (void)std::move(stop->reply).send(std::monostate{});
      co_return;
    }
    auto& run = std::get<DbCommand::Run>(command->value);
    auto work = ae::launch_blocking([reg = std::optional(std::move(*held)), env = std::move(env),
                                     body = std::move(run.body)]() mutable -> Handback {
      // Should the body throw, the registry and the body (with its reply)
      // are released before the failure is reported, so that the writer lock
      // is free once the actor has ended.
      ReleaseOnUnwind guard{reg};
      auto once = std::move(body);
      once(*reg, env);
      guard.done = true;
      return Handback{std::move(*reg), std::move(env)};
    });
    held.reset();
    auto joined = co_await work.join();
    // A failed body took the registry with it: the actor ends, and the
    // receiver's drop closes every queued command's reply.
    if (!joined) co_return;
    held.emplace(std::move(joined->registry));
    env = std::move(joined->env);
    cached = true;
  }
}

}  // namespace vorn_service::registry_actor
