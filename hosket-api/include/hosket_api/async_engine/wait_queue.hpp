#pragma once
// The facade's waits (task join, cancellation) suspend on the toolkit's one
// WaitQueue, the same one under its channels and one-shot replies.

#include "vorn_base/sync/wait_queue.hpp"

namespace hosket_api::async_engine {

using vorn_base::sync::Async;

namespace detail {
namespace asio = boost::asio;
using vorn_base::sync::detail::ErrorCode;
using vorn_base::sync::detail::wait_on;
using vorn_base::sync::detail::WaitNode;
using vorn_base::sync::detail::WaitQueue;
}  // namespace detail

}  // namespace hosket_api::async_engine
