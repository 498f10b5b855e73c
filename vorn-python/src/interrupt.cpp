/*
 * Keeps, for each thread, a pointer to the check inside its current Scope; nested Scopes must end
 * in reverse order, and a function from stop_function must not outlive the Scope it came from.
 */
#include "vorn_native/interrupt.hpp"

namespace vorn_native::interrupt {

namespace {

thread_local const Check* tls_check = nullptr;

}  // namespace

Scope::Scope(Check check) noexcept : check_(check), previous_(tls_check) { tls_check = &check_; }

Scope::~Scope() { tls_check = previous_; }

const Check* current() noexcept { return tls_check; }

std::function<bool()> stop_function() {
  const Check* check = current();
  if (check == nullptr) return {};
  return [check] { return (*check)(); };
}

vorn_service::Error interrupted() {
  return vorn_service::Error::io(vorn_base::IoError::custom(vorn_base::IoErrorKind::Interrupted, "interrupted"));
}

}  // namespace vorn_native::interrupt
