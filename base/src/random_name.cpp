#include "vorn_base/random_name.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vorn_base {

std::expected<std::string, int> random_alphanumeric(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char buf[32];
    if (::getentropy(buf, sizeof buf) != 0) return std::unexpected(errno != 0 ? errno : EIO);
    for (unsigned char b : buf) {
      // 62 * 4 = 248: the top bytes are passed over so that every character
      // is equally likely.
      if (b >= 248) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace vorn_base
