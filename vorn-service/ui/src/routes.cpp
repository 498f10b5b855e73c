/*
 * Maps a request's method, path, query and body to a Route without touching any state. The path is
 * cut into segments and the method picks a matcher, which gives a route, an error, or nothing when
 * no pattern fits. In the last case a separate list of served paths decides between
 * MethodNotAllowed and NotFound. Query pairs and body text both become a JSON value that one
 * visitor reads field by field, so the two kinds of input share their shapes and readers. Whether
 * a finished request changes state is decided apart from parsing.
 */
#include "vorn_service/ui/routes.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <vector>

#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/widget.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::ui::routes {
namespace {

namespace j = vorn_service::ci::json;
using R = wire::CiRequest;
using j::Source;
using j::Value;

template <class T>
using Parsed = std::expected<T, RouteError>;

RouteError bad(std::string message) { return RouteError{RouteError::BadRequest{std::move(message)}}; }

// Always returns at least one segment, which is why the matchers read s[0] without a size check:
// "/" gives one empty segment. Slashes at either end are dropped, so "/v1/runs/" equals
// "/v1/runs", but a doubled one inside stays: "/v1//runs" gives "v1", "" and "runs".
std::vector<std::string_view> segments_of(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  while (true) {
    const auto cut = path.find('/');
    out.push_back(path.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    path.remove_prefix(cut + 1);
  }
}

// A query value as JSON: true and false, decimal digits (one leading "+"
// allowed) that fit 64 bits as a number, anything else as a string.
Value query_value(const std::string& text) {
  Value v;
  if (text == "true" || text == "false") {
    v.kind = j::Kind::Bool;
    v.boolean = text == "true";
    return v;
  }
  std::string_view digits = text;
  // Only the copy loses its sign: "+5" becomes the number 5, while a lone "+" leaves no digits and
  // stays the string "+".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Digits that overflow are no error here: 18446744073709551616, one more than 64 bits hold,
    // makes from_chars report a range error and falls through to the string case.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      v.kind = j::Kind::Unsigned;
      v.u = n;
      return v;
    }
  }
  v.kind = j::Kind::String;
  v.text = text;
  return v;
}

// The query pairs as one JSON object, or "duplicate parameter NAME".
std::expected<Value, std::string> query_object(std::span<const QueryPair> query) {
  Value object;
  object.kind = j::Kind::Object;
  // A repeated name is refused even when its values agree: "limit=5&limit=5" gives "duplicate
  // parameter limit".
  for (const auto& [name, value] : query) {
    for (const auto& m : object.members)
      if (m.key == name) return std::unexpected("duplicate parameter " + name);
    object.members.push_back(j::Member{name, 0, query_value(value)});
  }
  return object;
}

// Reads a record of `shape` from the query, field by field.
std::expected<void, std::string> read_query(std::span<const QueryPair> query, const j::Shape& shape,
                                            std::span<const std::size_t> required, const j::FieldFn& field) {
  auto object = query_object(query);
  if (!object) return std::unexpected(std::move(object.error()));
  auto read = j::visit_struct(*object, Source::Collected, shape, required, field);
  // Only the message is kept, as the pairs have no single source text to locate the fault in;
  // read_body has one and passes it to locate.
  if (!read) return std::unexpected(std::move(read.error().message));
  return {};
}

// Reads a record of `shape` from the body text ("{}" when empty).
std::expected<void, std::string> read_body(std::string_view body, const j::Shape& shape,
                                           std::span<const std::size_t> required,
                                           const std::function<j::FieldFn(Source)>& field) {
  // Lets a POST without a body through wherever no field is required. Where one is, the empty
  // object still goes through the same check for required fields as any other.
  const std::string_view text = body.empty() ? std::string_view("{}") : body;
  auto value = j::parse(text);
  if (!value) return std::unexpected(j::locate(text, value.error()));
  // The callers pass a factory instead of a finished callback, so that their value readers learn
  // from here that the value came from text.
  auto read = j::visit_struct(*value, Source::Text, shape, required, field(Source::Text));
  if (!read) return std::unexpected(j::locate(text, read.error()));
  return {};
}

// The order of names in these arrays is a contract: the field callbacks receive the index, not the
// name. Swapping "token" and "next" would store each value in the other's variable.
constexpr std::string_view kRedeemFields[] = {"token", "next"};
constexpr std::string_view kListFields[] = {"workspace", "state", "limit"};
constexpr std::string_view kShowFields[] = {"tree"};
constexpr std::string_view kLogsFields[] = {"job", "section", "since_seq", "limit", "max_bytes"};
constexpr std::string_view kReportFields[] = {"tail"};
constexpr std::string_view kOpenFields[] = {"path"};
constexpr std::string_view kExternalFields[] = {"url"};
constexpr std::string_view kRetryFields[] = {"job"};
// Holds indexes into a field array, not names. Index 0 is "token", "path" or "url", depending on
// the shape it is used with.
constexpr std::size_t kFirstRequired[] = {0};

constexpr j::Shape kRedeemShape{"struct RedeemQuery", kRedeemFields, true};
constexpr j::Shape kListShape{"struct ListQuery", kListFields, true};
constexpr j::Shape kShowShape{"struct ShowQuery", kShowFields, true};
constexpr j::Shape kLogsShape{"struct LogsQuery", kLogsFields, true};
constexpr j::Shape kReportShape{"struct ReportQuery", kReportFields, true};
constexpr j::Shape kEmptyShape{"struct EmptyBody", {}, true};
constexpr j::Shape kOpenShape{"struct OpenBody", kOpenFields, true};
constexpr j::Shape kExternalShape{"struct ExternalBody", kExternalFields, true};
constexpr j::Shape kRetryShape{"struct RetryBody", kRetryFields, true};

template <class T>
std::expected<void, j::Fault> put(T& dst, j::Read<T>&& r) {
  return j::set(dst, std::move(r));
}

Parsed<Route> redeem(std::span<const QueryPair> query) {
  std::string token;
  std::optional<std::string> next;
  auto read = read_query(query, kRedeemShape, kFirstRequired, [&](std::size_t k, const Value& x) {
    return k == 0 ? put(token, j::get_string(x, Source::Collected)) : put(next, j::get_opt_string(x, Source::Collected));
  });
  if (!read) return std::unexpected(bad(std::move(read.error())));
  // A missing "next" leads to the dashboard page. The default passes through the same check as a
  // given value, so no Redeem route carries a target that local_path refused.
  std::string target = next.value_or("/");
  if (!widget::local_path(target)) return std::unexpected(bad("next must be a local path"));
  return Route{Route::Redeem{std::move(token), std::move(target)}};
}

Parsed<R> list(std::span<const QueryPair> query) {
  R::List out;
  // Nothing is required, so a plain GET of /v1/runs gives a List whose fields were not touched.
  auto read = read_query(query, kListShape, {}, [&](std::size_t k, const Value& x) -> j::Read<void> {
    if (k == 0) return put(out.workspace, j::get_opt_string(x, Source::Collected));
    if (k == 1)
      return put(out.state, j::get_optional<wire::RunState>(x, Source::Collected, [](const Value& v, Source s) {
                   return j::get_word<wire::RunState>(v, s, wire::kRunStateWords);
                 }));
    return put(out.limit, j::get_opt_u64(x, Source::Collected));
  });
  if (!read) return std::unexpected(bad(std::move(read.error())));
  return R{std::move(out)};
}

Parsed<R> show(std::span<const QueryPair> query, std::string_view segment) {
  std::optional<bool> tree;
  // The index is ignored because the shape has a single field; a second one would need a test of
  // it here.
  auto read = read_query(query, kShowShape, {}, [&](std::size_t, const Value& x) {
    return put(tree, j::get_optional<bool>(x, Source::Collected, j::get_bool));
  });
  if (!read) return std::unexpected(bad(std::move(read.error())));
  // The ID is checked after the query, so when both are bad the answer names the query's fault.
  // The logs, report and retry readers keep the same order.
  auto run = run_id(segment);
  if (!run) return std::unexpected(std::move(run.error()));
  // The tree is included unless the query says otherwise: only "tree=false" turns it off.
  return R{R::Show{std::move(*run), tree.value_or(true)}};
}

Parsed<R> logs(std::span<const QueryPair> query, std::string_view segment) {
  R::Logs out;
  auto read = read_query(query, kLogsShape, {}, [&](std::size_t k, const Value& x) -> j::Read<void> {
    switch (k) {
      case 0: return put(out.job, j::get_opt_string(x, Source::Collected));
      case 1: return put(out.section, j::get_opt_string(x, Source::Collected));
      case 2: return put(out.since_seq, j::get_opt_u64(x, Source::Collected));
      case 3: return put(out.limit, j::get_opt_u64(x, Source::Collected));
      // Stands for index 4, "max_bytes". A field added to kLogsFields needs a case of its own, or
      // its value would land here.
      default: return put(out.max_bytes, j::get_opt_u64(x, Source::Collected));
    }
  });
  if (!read) return std::unexpected(bad(std::move(read.error())));
  auto run = run_id(segment);
  if (!run) return std::unexpected(std::move(run.error()));
  // The run comes from the path alone; the query has no field for it.
  out.run = std::move(*run);
  return R{std::move(out)};
}

Parsed<R> report(std::span<const QueryPair> query, std::string_view segment) {
  std::optional<std::uint64_t> tail;
  auto read = read_query(query, kReportShape, {},
                         [&](std::size_t, const Value& x) { return put(tail, j::get_opt_u64(x, Source::Collected)); });
  if (!read) return std::unexpected(bad(std::move(read.error())));
  auto run = run_id(segment);
  if (!run) return std::unexpected(std::move(run.error()));
  // An absent tail stays empty instead of being given a number here, so the receiver can tell it
  // from a tail of 0.
  return R{R::Report{std::move(*run), tail}};
}

Parsed<R> retry(std::string_view body, std::string_view segment) {
  std::optional<std::string> job;
  auto read = read_body(body, kRetryShape, {}, [&](Source s) -> j::FieldFn {
    // s is captured by value because this callback outlives the call that made it. job can be a
    // reference, since it lives in retry's own frame until read_body has returned.
    return [&job, s](std::size_t, const Value& x) { return put(job, j::get_opt_string(x, s)); };
  });
  if (!read) return std::unexpected(bad(std::move(read.error())));
  auto run = run_id(segment);
  if (!run) return std::unexpected(std::move(run.error()));
  return R{R::Retry{std::move(*run), std::move(job)}};
}

Parsed<R> widget_command(wire::WidgetCommand command) { return R{R::WidgetCommandOp{std::move(command)}}; }

Parsed<R> widget_route(std::string_view name, std::string_view body) {
  using C = wire::WidgetCommand;
  // Toggle returns before the body is looked at, while the commands below read theirs and can
  // refuse it.
  if (name == "toggle") return widget_command(C{C::Toggle{}});
  if (name == "quit") {
    // There is nothing to store, but the body is still read, so text that does not parse as JSON
    // is refused instead of quitting the widget.
    auto read = read_body(body, kEmptyShape, {}, [](Source) -> j::FieldFn {
      return [](std::size_t, const Value&) -> j::Read<void> { return {}; };
    });
    if (!read) return std::unexpected(bad(std::move(read.error())));
    return widget_command(C{C::Quit{}});
  }
  std::string text;
  // Any name that is not "toggle", "quit" or "open" ends up as OpenExternal, so the caller must
  // let only known names in; post_route does so with its word list.
  const bool open = name == "open";
  auto read = read_body(body, open ? kOpenShape : kExternalShape, kFirstRequired, [&](Source s) -> j::FieldFn {
    return [&text, s](std::size_t, const Value& x) { return put(text, j::get_string(x, s)); };
  });
  if (!read) return std::unexpected(bad(std::move(read.error())));
  if (open) return widget_command(C{C::Open{std::move(text)}});
  return widget_command(C{C::OpenExternal{std::move(text)}});
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Paths that some route serves, with whatever method.
bool served_path(const std::vector<std::string_view>& s) {
  // Applies at any depth, so POST /ci/a/b gives MethodNotAllowed, not NotFound.
  if (s[0] == "widget" || s[0] == "ci") return true;
  if (s.size() == 1) return one_of(s[0], {"", "app.js", "app.css", "shared.js", "auth"});
  if (s.size() == 2 && s[0] == "auth") return s[1] == "key";
  if (s[0] != "v1") return false;
  if (s.size() == 2) return one_of(s[1], {"runs", "runners", "events"});
  // The run ID is not checked here: DELETE /v1/runs/x gives MethodNotAllowed although "x" is no
  // valid ID. A route added to a matcher must be added to this function too, or a wrong method on
  // it would give NotFound.
  if (s.size() == 3) return s[1] == "runs" || (s[1] == "widget" && one_of(s[2], {"open", "quit", "toggle", "open-external"}));
  return s.size() == 4 && s[1] == "runs" && one_of(s[3], {"retry", "logs", "report", "cancel"});
}

Parsed<Route> api(Parsed<R> request) {
  if (!request) return std::unexpected(std::move(request.error()));
  return Route::api(std::move(*request));
}

// An empty optional means that no pattern fits. An error inside it means that the path did fit but
// its input was bad, and parse passes that on as it is.
std::optional<Parsed<Route>> get_route(const std::vector<std::string_view>& s, std::span<const QueryPair> query) {
  if (s.size() == 1 && one_of(s[0], {"", "app.js", "app.css", "shared.js"})) return Route{Route::Page{}};
  // Any path below /ci counts as a page. The asset table has no entry there, so asset_for gives
  // the dashboard page for it.
  if (s[0] == "ci") return Route{Route::Page{}};
  if (s.size() == 2 && s[0] == "widget" && one_of(s[1], {"panel", "bubble", "widget.js", "widget.css"}))
    return Route{Route::Page{}};
  if (s.size() == 1 && s[0] == "auth") return redeem(query);
  // The size test must come before the reads of s[1] below, as "/v1" has one segment only.
  if (s[0] != "v1" || s.size() < 2) return std::nullopt;
  if (s.size() == 2 && s[1] == "events") return Route{Route::Events{}};
  // GET takes nothing from the query here and sends a default-constructed action; choosing another
  // takes a POST with a body.
  if (s.size() == 2 && s[1] == "runners") return Route::api(R{R::Runners{wire::RunnerAction{}}});
  if (s[1] != "runs") return std::nullopt;
  if (s.size() == 2) return api(list(query));
  if (s.size() == 3) return api(show(query, s[2]));
  if (s.size() == 4 && s[3] == "logs") return api(logs(query, s[2]));
  if (s.size() == 4 && s[3] == "report") return api(report(query, s[2]));
  return std::nullopt;
}

std::optional<Parsed<Route>> post_route(const std::vector<std::string_view>& s, std::string_view body) {
  if (s.size() == 2 && s[0] == "auth" && s[1] == "key") return Route{Route::Key{}};
  if (s.size() < 2 || s[0] != "v1") return std::nullopt;
  if (s.size() == 2 && s[1] == "runners") {
    // An empty body is read as "{}", the same rule that read_body follows for the other POST
    // routes.
    auto action = wire::runner_action_from_text(body.empty() ? std::string_view("{}") : body);
    if (!action) return std::unexpected(bad(std::move(action.error())));
    return Route::api(R{R::Runners{std::move(*action)}});
  }
  if (s.size() == 3 && s[1] == "widget" && one_of(s[2], {"toggle", "quit", "open", "open-external"}))
    return api(widget_route(s[2], body));
  if (s.size() == 4 && s[1] == "runs" && s[3] == "cancel") {
    // Only the ID is checked; a body sent along with a cancel is ignored.
    auto run = run_id(s[2]);
    if (!run) return std::unexpected(std::move(run.error()));
    return Route::api(R{R::Cancel{std::move(*run)}});
  }
  if (s.size() == 4 && s[1] == "runs" && s[3] == "retry") return api(retry(body, s[2]));
  return std::nullopt;
}

}  // namespace

Route Route::api(wire::CiRequest request) {
  return Route{Route::Api{std::make_unique<wire::CiRequest>(std::move(request))}};
}

std::expected<Route, RouteError> Route::parse(std::string_view method, std::string_view path,
                                              std::span<const QueryPair> query, std::string_view body) {
  const auto s = segments_of(path);
  std::optional<Parsed<Route>> found;
  // Methods are compared exactly. Any other than GET and POST, HEAD included, leaves found empty
  // and gets MethodNotAllowed on a served path.
  if (method == "GET") found = get_route(s, query);
  else if (method == "POST") found = post_route(s, body);
  if (found) return std::move(*found);
  if (served_path(s)) return std::unexpected(RouteError{RouteError::MethodNotAllowed{}});
  return std::unexpected(RouteError{RouteError::NotFound{}});
}

std::expected<std::string, RouteError> run_id(std::string_view segment) {
  // The segment is tested as it was sent, without percent-decoding, and is returned in that same
  // spelling.
  if (!wire::valid_uuid(segment)) return std::unexpected(bad("invalid run ID"));
  return std::string(segment);
}

bool writes(const wire::CiRequest& request) {
  if (std::holds_alternative<R::Cancel>(request.value) || std::holds_alternative<R::Retry>(request.value) ||
      std::holds_alternative<R::WidgetCommandOp>(request.value))
    return true;
  if (const auto* runners = std::get_if<R::Runners>(&request.value)) {
    using A = wire::RunnerAction;
    // Names the two reading actions instead of the writing ones, so a new runner action counts as
    // a write until it is listed here.
    return !std::holds_alternative<A::List>(runners->action.value) &&
           !std::holds_alternative<A::CacheUsage>(runners->action.value);
  }
  // Works the other way round for whole requests: a new kind that changes state must be added
  // above, or it would be taken for a read.
  return false;
}

}  // namespace vorn_service::ci::ui::routes
