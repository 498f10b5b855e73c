#pragma once
// One call of the daemon client from a verb that makes just that one call.

#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/client.hpp"

namespace vorn_native::cli {

// Why a daemon call gave no reply: the text of why no runtime could be built,
// or the client's own error.
using DaemonCallFailure = std::variant<std::string, vorn_service::Error>;

// Runs `call(client)` for a client of `state_dir` on a fresh current-thread
// runtime and gives the reply. The runtime and the client are gone before
// this returns, so the verb prints and ends the process after them.
template <class Call>
auto call_daemon(const std::filesystem::path& state_dir, Call call)
    -> std::expected<typename decltype(call(std::declval<const vorn_service::client::Client&>()))::value_type::value_type,
                     DaemonCallFailure> {
  auto rt = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) return std::unexpected(DaemonCallFailure(std::in_place_index<0>, rt.error().text()));
  const vorn_service::client::Client client(state_dir);
  auto r = rt->block_on(call(client));
  if (!r) return std::unexpected(DaemonCallFailure(std::in_place_index<1>, std::move(r.error())));
  if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace vorn_native::cli
