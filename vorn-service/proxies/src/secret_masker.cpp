#include "vorn_service/secret_masker.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vorn_base/utf8.hpp"
#include "vorn_service/job_support.hpp"

namespace vorn_service::secrets {

SecretMasker::SecretMasker(const std::vector<std::pair<std::string, std::string>>& env_pairs) {
  for (const auto& [name, value] : env_pairs) values_.push_back(value);
  normalise();
}

SecretMasker::SecretMasker(std::vector<std::string>&& values) : values_(std::move(values)) { normalise(); }

SecretMasker::SecretMasker(const std::vector<std::string>& values) : values_(values) { normalise(); }

void SecretMasker::normalise() {
  std::erase_if(values_, [](const std::string& v) { return v.empty(); });
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
}

namespace {

// Where the next value could start: the first byte at or after `from` that
// begins some value. Every other byte is copied as it is, so the matcher
// only stops where a match or a held-back start is possible at all.
class StartFinder {
 public:
  explicit StartFinder(const std::vector<std::string>& values) {
    for (const auto& v : values) {
      const auto c = static_cast<unsigned char>(v.front());
      if (!is_start_[c]) ++distinct_;
      is_start_[c] = true;
      only_ = c;
    }
  }
  std::size_t next(std::string_view bytes, std::size_t from) const {
    if (distinct_ == 1) {
      const void* hit = std::memchr(bytes.data() + from, only_, bytes.size() - from);
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) : bytes.size();
    }
    while (from < bytes.size() && !is_start_[static_cast<unsigned char>(bytes[from])]) ++from;
    return from;
  }

 private:
  std::array<bool, 256> is_start_{};
  std::size_t distinct_ = 0;
  unsigned char only_ = 0;
};

}  // namespace

SecretMasker::Scan SecretMasker::scan(const std::vector<std::string>& values, std::string_view bytes, bool final) {
  Scan r;
  if (bytes.empty()) return r;
  if (values.empty()) {
    r.output = bytes;
    return r;
  }
  const StartFinder starts(values);
  r.output.reserve(bytes.size());
  std::size_t p = 0;
  while (p < bytes.size()) {
    const std::size_t q = starts.next(bytes, p);
    r.output.append(bytes.substr(p, q - p));
    p = q;
    if (p == bytes.size()) break;
    const std::string_view rest = bytes.substr(p);
    bool matched = false;
    for (const auto& v : values) {
      if (rest.starts_with(v)) {
        r.output += kMask;
        p += v.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (!final) {
      for (const auto& v : values) {
        if (rest.size() < v.size() && std::string_view(v).starts_with(rest)) {
          r.held = rest;
          return r;
        }
      }
    }
    r.output += bytes[p];
    ++p;
  }
  return r;
}

std::string SecretMasker::push(OutputStream stream, std::string_view chunk) {
  if (values_.empty()) return std::string(chunk);
  std::string& held = carry(stream);
  // The chunk is matched where it lies unless a held-back start goes first.
  Scan s;
  if (held.empty()) {
    s = scan(values_, chunk, false);
  } else {
    held.append(chunk);
    s = scan(values_, held, false);
  }
  held = std::move(s.held);
  return std::move(s.output);
}

std::string SecretMasker::finish(OutputStream stream) {
  const std::string pending = std::exchange(carry(stream), std::string());
  return scan(values_, pending, true).output;
}

std::string SecretMasker::mask_text(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  // A text in which no value can start needs no matching copy.
  if (StartFinder(values_).next(text, 0) == text.size()) return job_support::lossy_utf8(text);
  return job_support::lossy_utf8(scan(values_, text, true).output);
}

bool SecretMasker::mask_in_place(std::string& text) const {
  if (values_.empty()) return false;
  // Nearly every text holds no value and is UTF-8 already: it stays as it
  // is, with no copy made.
  const bool holds = std::any_of(values_.begin(), values_.end(),
                                 [&](const std::string& v) { return text.find(v) != std::string::npos; });
  if (!holds && vorn_base::is_utf8(text)) return false;
  std::string masked = mask_text(text);
  if (masked == text) return false;
  text = std::move(masked);
  return true;
}

vorn_engine::EngineEvent SecretMasker::mask_engine_event(vorn_engine::EngineEvent event) {
  if (values_.empty()) return event;
  event.bytes = push(event.stream, event.bytes);
  return event;
}

}  // namespace vorn_service::secrets
