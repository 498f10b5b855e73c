#include "vorn_service/secret_masker.hpp"

#include <algorithm>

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

SecretMasker::Scan SecretMasker::scan(const std::vector<std::string>& values, std::string_view bytes, bool final) {
  Scan r;
  if (bytes.empty()) return r;
  if (values.empty()) {
    r.output = bytes;
    return r;
  }
  r.output.reserve(bytes.size());
  std::size_t p = 0;
  while (p < bytes.size()) {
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
  std::string pending = std::exchange(carry(stream), std::string());
  pending.append(chunk);
  Scan s = scan(values_, pending, false);
  carry(stream) = std::move(s.held);
  return std::move(s.output);
}

std::string SecretMasker::finish(OutputStream stream) {
  const std::string pending = std::exchange(carry(stream), std::string());
  return scan(values_, pending, true).output;
}

std::string SecretMasker::mask_text(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  return job_support::lossy_utf8(scan(values_, text, true).output);
}

vorn_engine::EngineEvent SecretMasker::mask_engine_event(vorn_engine::EngineEvent event) {
  if (values_.empty()) return event;
  event.bytes = push(event.stream, event.bytes);
  return event;
}

}  // namespace vorn_service::secrets
