#pragma once
// vorn_service::Error, the one error of the daemon service: what the client,
// the daemon's start-up and its connection handler return. Its display form is
// its structural form, e.g. `Protocol("eof")`, `Deadline`,
// `Ci { message: "...", code: "..." }`; callers print it unchanged.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vorn_base/io_error.hpp"
#include "vorn_registry/error.hpp"

namespace vorn_service {

class [[nodiscard]] Error {
 public:
  // An operating-system input/output failure (socket, file, read, write).
  struct Io {
    vorn_base::IoError error;
    bool operator==(const Io&) const = default;
  };
  // The registry database failed.
  struct Registry {
    vorn_registry::Error error;
    bool operator==(const Registry&) const = default;
  };
  // A frame was not read or written within its time limit.
  struct Deadline {
    bool operator==(const Deadline&) const = default;
  };
  // The peer of a connection runs as another user.
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };
  // Secure random bytes could not be drawn; `variant` names the random
  // source's error (e.g. "CapacityExhausted").
  struct Random {
    std::string variant;
    bool operator==(const Random&) const = default;
  };
  // The socket path is taken by something that is not a dead socket.
  struct EndpointOccupied {
    std::filesystem::path path;
    bool operator==(const EndpointOccupied&) const = default;
  };
  // An actor's channel, or the reply it owed, is gone.
  struct ActorClosed {
    bool operator==(const ActorClosed&) const = default;
  };
  // A protocol failure with one fixed text (owned, so the error never
  // outlives it).
  struct Protocol {
    std::string text;
    bool operator==(const Protocol&) const = default;
  };
  // A CI request failed with a CI error code.
  struct Ci {
    std::string message;
    std::string code;
    bool operator==(const Ci&) const = default;
  };

  using Variant =
      std::variant<Io, Registry, Deadline, Unauthorized, Random, EndpointOccupied, ActorClosed, Protocol, Ci>;

  Error(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  [[nodiscard]] static Error io(vorn_base::IoError e) { return Error(Io{std::move(e)}); }
  [[nodiscard]] static Error registry(vorn_registry::Error e) { return Error(Registry{std::move(e)}); }
  [[nodiscard]] static Error deadline() { return Error(Deadline{}); }
  [[nodiscard]] static Error unauthorized() { return Error(Unauthorized{}); }
  [[nodiscard]] static Error endpoint_occupied(std::filesystem::path p) { return Error(EndpointOccupied{std::move(p)}); }
  [[nodiscard]] static Error actor_closed() { return Error(ActorClosed{}); }
  [[nodiscard]] static Error protocol(std::string_view text) { return Error(Protocol{std::string(text)}); }
  [[nodiscard]] static Error ci(std::string code, std::string message) { return Error(Ci{std::move(message), std::move(code)}); }

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  // True for a Protocol error with exactly this text.
  bool is_protocol(std::string_view text) const {
    auto p = get<Protocol>();
    return p && p->text == text;
  }

  // The structural display form.
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  Variant value_;
};

}  // namespace vorn_service
