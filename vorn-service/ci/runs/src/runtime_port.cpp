/*
 * Puts the CI runtime behind the daemon's port: it turns a wire request into a runtime call and
 * ties the runtime's life to the engine lifecycle it extends. Starting runs the base lifecycle
 * first and creates the runtime over the shared engine backend after that; until then a request
 * gets an error reply, and maintenance and closing do nothing for the runtime. Successes and
 * failures both travel as text in the reply's CI field, told apart by the reply code.
 */
#include "vorn_service/ci/runtime_port.hpp"

#include <thread>

#include <fmt/format.h>

namespace vorn_service::ci::runtime {

namespace dw = vorn_service::wire;

// If the error record cannot be turned into JSON, the reply still goes out with its code and no CI
// text.
dw::ReplyWire ci_error_wire(std::string_view code, std::string_view message) {
  dw::ReplyWire r = dw::reply_with_code(dw::code::kCiError);
  if (auto text = reply::to_json(reply::ErrorReply{std::string(code), std::string(message)})) r.set_ci_reply(*text);
  return r;
}

// Both references are used after a suspension, so the caller must keep the runtime and the request
// alive until the answer is awaited.
Async<dw::ReplyWire> answer_ci_request(const CiRuntime& runtime, const dw::Request& request) {
  auto parsed = wire::ci_request_from_text(request.ci_request());
  if (!parsed) co_return ci_error_wire(wire::kInvalidRequest, parsed.error());
  auto text = co_await runtime.handle_text(std::move(*parsed));
  if (!text) co_return ci_error_wire(text.error().code, text.error().message);
  // A reply past the frame bound could not be sent at all (the client would
  // find the connection closed): it is refused with the bound instead.
  if (const std::size_t bound = wire::max_reply_text_bytes(); text->size() > bound)
    co_return ci_error_wire(wire::kRefused, fmt::format("{} ({} bytes; a reply holds at most {} bytes)",
                                                        wire::kReplyTooLarge, text->size(), bound));
  dw::ReplyWire r = dw::reply_with_code(dw::code::kCiReply);
  r.set_ci_reply(std::move(*text));
  co_return r;
}

CiRuntimePort::CiRuntimePort(std::filesystem::path state_dir, vorn_engine::DockerEngine docker,
                             StartExtension extension)
    : EngineLifecyclePort(docker),
      state_dir_(std::move(state_dir)),
      backend_(std::make_shared<engine::DockerActBackend>(std::move(docker), unlanded_watch())),
      extension_(std::move(extension)) {}

Async<std::expected<void, std::string>> CiRuntimePort::start(const registry_api::RegistryActor& registry,
                                                             std::string registry_id, ae::CancellationToken shutdown) {
  auto started = co_await EngineLifecyclePort::start(registry, std::move(registry_id), std::move(shutdown));
  // A failed base start leaves runtime_ empty, which the other methods test before they use it.
  if (!started) co_return started;
  const unsigned processors = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown, and 4 stands in for it. The
  // resulting limit gives way to a stored one if the settings can be loaded.
  runtime_ = CiRuntime::start(state_dir_, registry, backend_, scheduler::default_limit(processors == 0 ? 4 : processors));
  if (extension_) {
    // With an extension, start ends here, so config.toml is not read below and the widget settings
    // are not applied by this method.
    extended_ = co_await extension_(*runtime_, state_dir_);
    co_return started;
  }
  // The widget settings come from config.toml; an unreadable file leaves the
  // defaults.
  auto loading = ae::launch_blocking([dir = state_dir_] { return config::load(dir); });
  auto loaded = co_await loading.join();
  // The first test covers the blocking task, the second the load itself.
  if (loaded && *loaded) runtime_->configure_widget((*loaded)->widget);
  co_return started;
}

Async<std::expected<dw::ReplyWire, Error>> CiRuntimePort::answer(const dw::Request& request) {
  if (!runtime_) co_return ci_error_wire(wire::kInternal, "the CI runtime is not running");
  co_return co_await answer_ci_request(*runtime_, request);
}

Async<void> CiRuntimePort::maintain() {
  auto passing = EngineLifecyclePort::maintain();
  co_await std::move(passing);
  if (!runtime_) co_return;
  auto maintaining = runtime_->maintain();
  co_await std::move(maintaining);
}

Async<void> CiRuntimePort::close_engines() {
  // What the extension returned was built over the runtime, so it is released before the runtime
  // closes its engines.
  extended_.reset();
  if (!runtime_) co_return;
  // The runs' records are written a little before the caller stops waiting.
  constexpr std::chrono::seconds kRecordMargin{2};
  auto closing = runtime_->close_engines(ae::Deadline::after(dispatch::kCloseEnginesLimit - kRecordMargin));
  co_await std::move(closing);
}

std::shared_ptr<dispatch::CiPort> daemon_ci_port(std::filesystem::path state_dir, StartExtension extension) {
  return std::make_shared<CiRuntimePort>(std::move(state_dir), vorn_engine::DockerEngine::docker(),
                                         std::move(extension));
}

}  // namespace vorn_service::ci::runtime
