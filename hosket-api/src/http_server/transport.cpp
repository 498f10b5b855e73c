#include "hosket_api/http_server/transport.hpp"

namespace hosket_api::http_server::transport {

velquist::IoError stalled() {
  return velquist::IoError::custom(velquist::IoErrorKind::TimedOut, std::string(kStalledMessage));
}

}  // namespace hosket_api::http_server::transport
