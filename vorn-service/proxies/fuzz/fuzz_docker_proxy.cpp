// What the job's Docker proxy decides about untrusted requests before any of
// them reaches the engine: the route a method and target match, and every
// body check. The input is "METHOD TARGET" on its first line and the body
// after it.
//
// Beyond not crashing, two promises are checked: the target the proxy sends
// the engine matches the same route with the same path and query again (so
// what was checked is what the engine reads), and a body that reads
// strictly reads back to the same document from the text the engine gets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/docker_proxy_body.hpp"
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

void check_body(std::string_view body) {
  auto doc = dp::parse_body(body);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view line = input.substr(0, nl);
  const std::size_t sp = line.find(' ');
  if (sp != std::string_view::npos) check_route(line.substr(0, sp), line.substr(sp + 1));
  check_body(nl == std::string_view::npos ? input : input.substr(nl + 1));
  return 0;
}
