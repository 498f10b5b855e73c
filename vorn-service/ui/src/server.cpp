#include "vorn_service/ui/server.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn_base/text.hpp"
#include "vorn_service/ci/config.hpp"
#include "vorn_service/ci/events.hpp"
#include "vorn_service/ui/page.hpp"
#include "vorn_service/ui/routes.hpp"

namespace vorn_service::ci::ui {
namespace {

using routes::Route;
using routes::RouteError;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const std::uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The redemption's answer: the 303 to `next` and the session cookie; the
// page key is not in it, the page asks for it (POST /auth/key). A browser
// that opened the link from a page of another site (a file page the command
// line handed it, for one) withholds a Strict cookie on the redirect that
// follows, so that request gets a small page instead, which sets the same
// cookie and then moves on to the same place as a same-site navigation. It
// names its own empty icon, as the dashboard's pages do, so that the browser
// does not ask for /favicon.ico while it shows it.
hs::Response sign_in_answer(const std::string& next, const auth::SignIn& session, bool cross_site) {
  const std::string cookie = auth::Auth::set_cookie(session.session);
  const std::string& location = next;
  if (cross_site) {
    const std::string target = vorn_base::html_escaped(location);
    std::string body = fmt::format(
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>vorn ci</title><link rel=\"icon\" href=\"data:,\"></head>"
        "<body><p>Signed in. <a href=\"{0}\">Continue to the dashboard</a>.</p></body></html>\n",
        target);
    auto made = hs::Response::create(200, std::move(body));
    if (!made) return text(500, "redirect failed");
    auto a = std::move(*made).with_header("content-type", "text/html; charset=utf-8");
    if (!a) return text(500, "redirect failed");
    auto b = std::move(*a).with_header("cache-control", "no-store");
    if (!b) return text(500, "redirect failed");
    auto c = std::move(*b).with_header("set-cookie", cookie);
    if (!c) return text(500, "redirect failed");
    return std::move(*c);
  }
  auto made = hs::Response::create(303, "");
  if (!made) return text(500, "redirect failed");
  auto a = std::move(*made).with_header("location", location);
  if (!a) return text(500, "redirect failed");
  auto b = std::move(*a).with_header("set-cookie", cookie);
  if (!b) return text(500, "redirect failed");
  return std::move(*b);
}

hs::Response route_error(const RouteError& error) {
  if (std::holds_alternative<RouteError::NotFound>(error.value)) return text(404, "not found");
  if (std::holds_alternative<RouteError::MethodNotAllowed>(error.value)) return text(405, "method not allowed");
  return text(400, std::get<RouteError::BadRequest>(error.value).message);
}

// Serves until the listener fails, then reports it.
ae::Async<hs::IoError> serve(hs::Server server, runtime::CiRuntime runtime, std::shared_ptr<auth::Auth> auth) {
  // Named, not made inside the co_await: g++ 12 destroys a lambda or an
  // aggregate made inside a co_await expression twice, and this one holds
  // shares of the runtime and of the sign-in state.
  hs::Handler handler = [runtime, auth](hs::Request request) -> ae::Async<hs::Response> {
    return respond(std::move(request), runtime, auth);
  };
  auto error = co_await std::move(server).serve(std::move(handler));
  std::fputs(fmt::format("vorn ci: dashboard server stopped: {}\n", error.text()).c_str(), stderr);
  co_return error;
}

}  // namespace

std::optional<std::string_view> header(const hs::Request& request, std::string_view name) {
  auto value = request.header(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return value;
}

hs::Response text(std::uint16_t status, std::string_view message) {
  auto made = hs::Response::create(status, std::string(message));
  if (!made) return hs::Response::empty(500);
  auto typed = std::move(*made).with_header("content-type", "text/plain; charset=utf-8");
  if (!typed) return hs::Response::empty(500);
  return std::move(*typed);
}

hs::Response json(std::uint16_t status, std::string body) {
  auto made = hs::Response::create(status, std::move(body));
  if (!made) return text(500, "response encoding failed");
  auto typed = std::move(*made).with_header("content-type", "application/json");
  if (!typed) return text(500, "response encoding failed");
  auto stored = std::move(*typed).with_header("cache-control", "no-store");
  if (!stored) return text(500, "response encoding failed");
  return std::move(*stored);
}

hs::Response api_error(const reply::ErrorReply& error) {
  std::uint16_t status = 500;
  if (error.code == wire::kRefused || error.code == wire::kInvalidRequest) status = 400;
  else if (error.code == wire::kNotFound) status = 404;
  auto body = reply::to_json(error);
  if (!body) return text(500, "response encoding failed");
  return json(status, std::move(*body));
}

hs::Response events(const runtime::CiRuntime& runtime) {
  auto receiver = std::make_shared<events::Receiver>(runtime.feed().subscribe());
  hs::body::EventSource source = [receiver]() -> ae::Async<std::optional<hs::body::EventItem>> {
    while (true) {
      auto got = co_await receiver->recv();
      if (!got) co_return std::nullopt;
      std::string data = *got ? events::event_text(**got)
                              : events::event_text(reply::RunEvent{reply::RunEvent::Resync{got->error().missed}});
      // An event that could not be written is skipped rather than sent as
      // an empty message.
      if (data.empty()) continue;
      co_return hs::body::EventItem(std::move(data));
    }
  };
  auto made = hs::Response::event_stream(std::move(source), kEventKeepAlive);
  if (!made) return text(500, "event stream unavailable");
  return std::move(*made);
}

// The dashboard serves small pages and long-lived event streams: the HTTP
// server's own limits are its limits.
hs::Limits limits() { return {}; }

namespace {

// The answer to one request; `signed_in` tells whether it carried a session.
ae::Async<hs::Response> answer(hs::Request request, runtime::CiRuntime runtime, std::shared_ptr<auth::Auth> auth,
                               bool& signed_in) {
  // 1. The host: nothing else of the request is looked at before it.
  if (!auth->host_ok(header(request, "host"))) co_return text(403, "forbidden host");
  // Only origin-form targets are routed; an absolute or "*" target is never
  // taken apart into a path of its own.
  const auto& uri = request.uri();
  if (!uri.scheme().empty() || !uri.authority().empty() || !uri.path().starts_with('/'))
    co_return text(400, "request target must be a path");
  // 2. The query, decoded in full before routing.
  std::vector<routes::QueryPair> pairs;
  auto items = request.query_pairs();
  while (auto item = items.next()) {
    if (!*item) co_return text(400, "malformed query");
    pairs.push_back(std::move(**item));
  }
  // 3. The route.
  auto routed = Route::parse(request.method(), uri.path(), pairs, request.body());
  if (!routed) co_return route_error(routed.error());
  // 4. The sign-in.
  if (auto* redeem = std::get_if<Route::Redeem>(&routed->value)) {
    auto session = co_await auth->redeem(std::move(redeem->token));
    if (!session && session.error() == auth::RedeemFailure::Unavailable)
      co_return text(500, auth::kRandomUnavailable);
    if (!session) co_return text(401, kLinkSpent);
    co_return sign_in_answer(redeem->next, *session, header(request, "sec-fetch-site") == "cross-site");
  }
  // The page key, once per session, to a same-origin request of the page
  // that signed in: no other origin (another port of this host included)
  // can send this request with the dashboard's Origin, and a cookie taken
  // after the page had the key gets nothing.
  if (std::holds_alternative<Route::Key>(routed->value)) {
    if (!auth->origin_ok(header(request, "origin"))) co_return text(403, "cross-origin request refused");
    auto key = auth->hand_key(header(request, "cookie"));
    if (!key && key.error() == auth::KeyRefusal::NoSession) co_return text(401, kSignIn);
    signed_in = true;
    // A page of the session asks again on every load (a new sign-in in the
    // same tab brings a new key): it keeps the key it has.
    if (!key) co_return hs::Response::empty(204);
    co_return json(200, fmt::format("{{\"key\":\"{}\"}}", *key));  // 64 hexadecimal digits
  }
  // 5. The session: its cookie opens the pages; the API and the event
  // stream also want its page key, which no other port of this host ever
  // receives.
  const bool is_page = std::holds_alternative<Route::Page>(routed->value);
  const auto cookie = header(request, "cookie");
  if (!(is_page ? auth->session_ok(cookie) : auth->session_ok(cookie, header(request, auth::kKeyHeader))))
    co_return text(401, kSignIn);
  signed_in = true;
  auto* api = std::get_if<Route::Api>(&routed->value);
  // 6. The origin of a write.
  if (api && routes::writes(*api->request) && !auth->origin_ok(header(request, "origin")))
    co_return text(403, "cross-origin write refused");
  // 7. The answer.
  if (is_page) co_return page::response(uri.path());
  if (std::holds_alternative<Route::Events>(routed->value)) co_return events(runtime);
  auto handled = co_await runtime.handle(std::move(*api->request));
  if (!handled) co_return api_error(reply::ErrorReply{std::string(handled.error().code), handled.error().message});
  auto body = reply::daemon_text(*handled);
  if (!body) co_return text(500, "response encoding failed");
  co_return json(200, std::move(*body));
}

}  // namespace

ae::Async<hs::Response> respond(hs::Request request, runtime::CiRuntime runtime, std::shared_ptr<auth::Auth> auth) {
  bool signed_in = false;
  auto answering = answer(std::move(request), std::move(runtime), std::move(auth), signed_in);
  hs::Response response = co_await std::move(answering);
  // A connection gets no second request after a refusal, nor without a
  // session: a local process cannot keep connections of its own open by
  // asking again and again.
  if (!signed_in || (response.status() >= 400 && response.status() < 500)) response.close_after();
  co_return response;
}

ae::Async<std::optional<UiServer>> start(runtime::CiRuntime runtime, std::filesystem::path state_dir) {
  // 1. The settings, read on the blocking pool.
  auto loading = ae::launch_blocking([dir = state_dir] { return config::load(dir); });
  auto joined = co_await loading.join();
  if (!joined || !*joined) {
    const std::string why = joined ? joined->error() : std::string("blocking task failed");
    std::fputs(fmt::format("vorn ci: dashboard disabled, config unreadable: {}\n", why).c_str(), stderr);
    co_return std::nullopt;
  }
  const config::CiConfig settings = **joined;
  // 2. The widget's settings, whether or not the dashboard serves.
  runtime.configure_widget(settings.widget);
  // 3. Off unless enabled.
  if (!settings.ui.enabled) co_return std::nullopt;
  // 4-7. The listener on loopback only, with the dashboard's limits and the
  // headers every answer carries.
  auto failed = [](const std::string& why) {
    std::fputs(fmt::format("vorn ci: dashboard listener failed to start: {}\n", why).c_str(), stderr);
  };
  auto bound = co_await hs::Server::bind(fmt::format("127.0.0.1:{}", settings.ui.port), limits());
  if (!bound) {
    failed(bound.error().text());
    co_return std::nullopt;
  }
  auto server = std::move(*bound);
  const std::pair<std::string_view, std::string_view> security[] = {
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"referrer-policy", "no-referrer"},
      {"content-security-policy", kContentSecurityPolicy},
  };
  for (const auto& [name, value] : security) {
    auto with = std::move(server).with_response_header(name, value);
    if (!with) {
      failed(with.error().text());
      co_return std::nullopt;
    }
    server = std::move(*with);
  }
  // 8. The bound port.
  auto address = server.local_addr();
  if (!address) {
    failed(address.error().text());
    co_return std::nullopt;
  }
  // 9-10. The sign-in state, shared by the handler and the runtime.
  auto shared = std::make_shared<auth::Auth>(address->port);
  UiHandle handle{shared->origin(), shared};
  auto task = ae::spawn(serve(std::move(server), runtime, shared));
  // 11-13.
  runtime.attach_ui(shared);
  runtime.maybe_launch_widget(false);
  std::fputs(fmt::format("vorn ci: dashboard listening on {}\n", handle.origin).c_str(), stderr);
  co_return UiServer{std::move(task), std::move(handle)};
}

}  // namespace vorn_service::ci::ui
