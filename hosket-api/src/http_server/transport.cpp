/*
 * Builds the error that reports a stall: kind TimedOut with one fixed message.
 */
#include "hosket_api/http_server/transport.hpp"

namespace hosket_api::http_server::transport {

vorn_base::IoError stalled() {
  return vorn_base::IoError::custom(vorn_base::IoErrorKind::TimedOut, std::string(kStalledMessage));
}

}  // namespace hosket_api::http_server::transport
