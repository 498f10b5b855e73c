// What the job's Docker proxy decides about untrusted requests before any of
// them reaches the engine: the route a method and target match, and every
// body check. The input is "METHOD TARGET" on its first line and the body
// after it.
//
// Beyond not crashing, these promises are checked: the target the proxy
// sends the engine matches the same route with the same path and query
// again (so what was checked is what the engine reads); a body that reads
// strictly reads back to the same document from the text the engine gets;
// reading a body charges no more than its bound allows, and a charge that
// runs out stops the read with the busy refusal. The whole input is also
// read as the job's stream of requests: heads within their bounds, bodies
// collected within theirs, and every failure one the proxy answers (a
// framing error), never one it would take for the stream's own.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/docker_proxy_body.hpp"
#include "vorn_service/docker_proxy_framing.hpp"
#include "vorn_service/docker_proxy_routes.hpp"

namespace {

namespace dp = vorn_service::docker_proxy;
using json = nlohmann::json;

constexpr dp::BodySchema kSchemas[] = {
    dp::BodySchema::ContainerCreate, dp::BodySchema::ContainerUpdate, dp::BodySchema::ExecCreate,
    dp::BodySchema::ExecStart,       dp::BodySchema::VolumeCreate,    dp::BodySchema::NetworkCreate,
    dp::BodySchema::NetworkConnect,  dp::BodySchema::NetworkDisconnect,
};

void check_route(std::string_view method, std::string_view target) {
  auto m = dp::match_request(method, target);
  if (!m) return;
  const std::string again_target = m->target();
  auto again = dp::match_request(method, again_target);
  if (!again || again->route != m->route || again->segments != m->segments || again->query != m->query ||
      again->version != m->version)
    std::abort();
  if (m->route->handling == dp::Handling::Build) {
    const std::map<std::string, std::string> labels{{"com.brannoc.vorn.run", "r1"}};
    if (auto tags = dp::bind_build(*m, labels, dp::Ceilings{1'000'000'000, 268435456})) {
      // A bound build still matches, and carries the run's label.
      auto bound = dp::match_request(method, m->target());
      if (!bound) std::abort();
      const auto label_text = bound->param("labels");
      if (!label_text || json::parse(*label_text).value("com.brannoc.vorn.run", "") != "r1") std::abort();
    }
  }
  if (auto filters = dp::narrow_filters(m->param("filters"), "com.brannoc.vorn.run=r1")) {
    const json doc = json::parse(*filters);
    if (!doc.is_object() || !doc.contains("label")) std::abort();
  }
}

// Counts what a read takes, refusing past `capacity`.
class CountingCharge final : public dp::Charge {
 public:
  explicit CountingCharge(std::size_t capacity) : capacity_(capacity) {}
  bool take(std::size_t n) override {
    if (n > capacity_ - taken_) return false;
    taken_ += n;
    return true;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::size_t capacity_;
  std::size_t taken_ = 0;
};

// The step in which a document's cost is charged.
constexpr std::size_t kChargeStep = 65536;

void check_body(std::string_view body) {
  std::size_t taken = 0;
  std::expected<json, std::string> doc;
  {
    CountingCharge charge(SIZE_MAX);
    const dp::ChargeScope scope(charge);
    doc = dp::parse_body(body);
    taken = charge.taken();
  }
  // The reader's buffers and the document, within the document's allowance.
  if (taken > 2 * body.size() + dp::document_allowance(body.size()) + kChargeStep) std::abort();
  if (taken > 0) {
    // Half of it: the read stops, refused as busy, or needed no more.
    CountingCharge half(taken / 2);
    const dp::ChargeScope scope(half);
    auto again = dp::parse_body(body);
    if (again && half.taken() > taken / 2) std::abort();
    if (!again && doc && again.error() != "body: " + std::string(dp::kBusyText)) std::abort();
  }
  if (!doc) return;
  // What the engine receives reads back to the same document.
  const std::string text = doc->dump(-1, ' ', false, json::error_handler_t::strict);
  auto again = dp::parse_body(text);
  if (!again || *again != *doc) std::abort();
  for (const auto schema : kSchemas) {
    (void)dp::check_body(schema, *doc, dp::Ceilings{1'000'000'000, 268435456});
    for (const auto& ref : dp::body_references(schema, *doc))
      if (!ref.where.empty() && !doc->contains(ref.where)) std::abort();
  }
  (void)dp::foreign_owner_label(*doc, {{"com.brannoc.vorn.run", "r1"}});
}

// The input as the job's stream: requests read one after the other, each
// JSON body collected, until the stream ends or a request fails.
void check_stream(std::string_view input) {
  static const int fd = ::memfd_create("fuzz-requests", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0)
    return;
  dp::BufferedReader in(fd);
  for (int i = 0; i < 8; ++i) {
    auto head = dp::read_head(in);
    if (!head) {
      if (!dp::is_framing_error(head.error())) std::abort();
      return;
    }
    if (!*head) return;
    if ((*head)->headers.size() > dp::kMaxHeaders) std::abort();
    if ((*head)->chunked()) {
      std::string body;
      dp::ChunkSink sink(body);
      auto r = dp::read_chunked(in, sink);
      if (body.size() > dp::kMaxCreateBodyBytes) std::abort();
      if (!r) {
        if (!dp::is_framing_error(r.error())) std::abort();
        return;
      }
      continue;
    }
    auto length = (*head)->content_length();
    if (!length) {
      if (!dp::is_framing_error(length.error())) std::abort();
      return;
    }
    auto body = dp::collect_body(in, *length);
    if (!body) {
      if (!dp::is_framing_error(body.error())) std::abort();
      if (*length > dp::kMaxCreateBodyBytes && body.error().kind != vorn_base::IoErrorKind::FileTooLarge) std::abort();
      return;
    }
    if (body->size() != *length) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view line = input.substr(0, nl);
  const std::size_t sp = line.find(' ');
  if (sp != std::string_view::npos) check_route(line.substr(0, sp), line.substr(sp + 1));
  check_body(nl == std::string_view::npos ? input : input.substr(nl + 1));
  check_stream(input);
  return 0;
}
