// Routing as one table: method, path, query and body, and the route or the
// error each gives.

#include "vorn_service/ui/routes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn_service::ci::ui::routes {
namespace {

using R = wire::CiRequest;
using C = wire::WidgetCommand;
using A = wire::RunnerAction;

// Has to stay in lower case: the table expects the same ID in capitals to be refused as an invalid
// run ID.
const std::string kRun = "0123abcd-0000-4000-8000-00000000beef";

// What a case expects: a page, the event stream, a redemption, one CI
// request, or an error (404, 405, or 400 with a message or its start).
struct Expect {
  // Decides which of the other two fields is read. It comes first so that a row can write
  // {Expect::NotFound} and leave the rest to their defaults.
  enum Kind { Page, Events, Redeem, Api, NotFound, NotAllowed, Bad } kind;
  // Dereferenced without a check for an Api row, so such a row must set it; api() does.
  std::optional<R> request = std::nullopt;
  // Redeem joins the token and the path with one space, as in "T /ci/runs/R". For Bad an empty
  // text matches every message, so the "not json" row of the runners pins the kind of error and
  // leaves the wording free.
  std::string text = {};  // Redeem: "token next"; Bad: the message's start
};

Expect page() { return {Expect::Page}; }
Expect api(R r) { return {Expect::Api, std::move(r)}; }
Expect bad(std::string start) { return {Expect::Bad, std::nullopt, std::move(start)}; }

// The query is handed over as pairs that are already decoded, so a row tests routing apart from
// query parsing; that is why the next value "/a?x=1&y#z%+" can stand here unescaped.
struct Case {
  std::string method;
  std::string path;
  // A list of pairs rather than a map, so that a repeated name survives and the duplicate
  // parameter rows have something to find.
  std::vector<QueryPair> query;
  std::string body;
  Expect expect;
};

// Builds the label that failures carry. Two limit pairs, 5 and 6, read "GET
// /v1/runs?limit=5&limit=6 body=". Values are not escaped, so the label is for reading and not for
// sending.
std::string describe(const Case& c) {
  std::string q;
  for (const auto& [k, v] : c.query) q += (q.empty() ? "?" : "&") + k + "=" + v;
  return c.method + " " + c.path + q + " body=" + c.body;
}

// Some rows carry two faults to fix which check wins. A bad run ID with tree=maybe reports the
// parameter, and a bad run ID with {"job":1} reports the body, so both are read before the ID.
// Other rows fix what is ignored: cancel and toggle accept a body that is not JSON, and GET
// /v1/runners accepts an unknown parameter. DELETE on an unknown path is NotFound, while on
// /v1/runs it is NotAllowed.
TEST(Routes, TheTable) {
  // Query values are typed by their look before they meet the field: job=123 is refused as an
  // integer where text is wanted, and tree=1 where a boolean is. "+5" counts as the number 5, but
  // "-1", the empty string and 18446744073709551616, which is 2^64 and one more than 64 unsigned
  // bits hold, stay strings and fail as a limit.
  const Case cases[] = {
      // pages and assets
      {"GET", "/", {}, "", page()},
      {"GET", "/", {{"x", "1"}}, "", page()},
      {"GET", "/app.js", {}, "", page()},
      {"GET", "/app.css", {}, "", page()},
      {"GET", "/shared.js", {}, "", page()},
      {"GET", "/ci", {}, "", page()},
      {"GET", "/ci/runs/anything/else", {}, "", page()},
      {"GET", "/widget/panel", {}, "", page()},
      {"GET", "/widget/bubble", {}, "", page()},
      {"GET", "/widget/widget.js", {}, "", page()},
      {"GET", "/widget/widget.css", {}, "", page()},
      {"GET", "/widget", {}, "", {Expect::NotAllowed}},
      {"GET", "/widget/other", {}, "", {Expect::NotAllowed}},
      {"POST", "/ci", {}, "", {Expect::NotAllowed}},
      {"HEAD", "/", {}, "", {Expect::NotAllowed}},
      {"get", "/", {}, "", {Expect::NotAllowed}},
      {"GET", "/App.js", {}, "", {Expect::NotFound}},
      {"GET", "/nowhere", {}, "", {Expect::NotFound}},
      {"DELETE", "/nowhere", {}, "", {Expect::NotFound}},
      // paths are never decoded: encoded dots and doubled slashes match nothing
      {"GET", "/%2e%2e/app.js", {}, "", {Expect::NotFound}},
      {"GET", "/v1//runs", {}, "", {Expect::NotFound}},
      {"GET", "/v1/runs/" + kRun + "//logs", {}, "", {Expect::NotFound}},
      {"GET", "/v1/%72uns", {}, "", {Expect::NotFound}},
      // sign-in
      {"GET", "/auth", {{"token", "T"}}, "", {Expect::Redeem, std::nullopt, "T /"}},
      {"GET", "/auth", {{"token", "T"}, {"next", "/ci/runs/R"}}, "", {Expect::Redeem, std::nullopt, "T /ci/runs/R"}},
      {"GET", "/auth", {{"token", "T"}, {"next", "/a?x=1&y#z%+"}}, "", {Expect::Redeem, std::nullopt, "T /a?x=1&y#z%+"}},
      {"GET", "/auth", {}, "", bad("missing field `token`")},
      {"GET", "/auth", {{"token", "T"}, {"color", "red"}}, "", bad("unknown field `color`")},
      {"GET", "/auth", {{"token", "T"}, {"token", "U"}}, "", bad("duplicate parameter token")},
      {"POST", "/auth", {}, "", {Expect::NotAllowed}},
      // events and the API
      {"GET", "/v1/events", {}, "", {Expect::Events}},
      {"POST", "/v1/events", {}, "", {Expect::NotAllowed}},
      {"GET", "/v1/runners", {{"ignored", "x"}}, "", api(R{R::Runners{A{A::List{}}}})},
      {"GET", "/v1/runs", {}, "", api(R{R::List{}})},
      {"GET", "/v1/runs/", {}, "", api(R{R::List{}})},
      {"GET", "/v1/runs", {{"workspace", "/w"}, {"state", "running"}, {"limit", "+5"}}, "",
       api(R{R::List{"/w", wire::RunState::Running, 5}})},
      {"GET", "/v1/runs", {{"limit", "5"}, {"limit", "6"}}, "", bad("duplicate parameter limit")},
      {"GET", "/v1/runs", {{"limit", "-1"}}, "", bad("invalid type: string \"-1\"")},
      {"GET", "/v1/runs", {{"limit", "18446744073709551616"}}, "", bad("invalid type: string")},
      {"GET", "/v1/runs", {{"limit", ""}}, "", bad("invalid type: string \"\"")},
      {"GET", "/v1/runs", {{"color", "red"}}, "", bad("unknown field `color`")},
      {"GET", "/v1/runs", {{"state", "finished"}}, "", bad("unknown variant `finished`")},
      {"DELETE", "/v1/runs", {}, "", {Expect::NotAllowed}},
      {"GET", "/v1/runs/" + kRun, {}, "", api(R{R::Show{kRun, true}})},
      {"GET", "/v1/runs/" + kRun, {{"tree", "false"}}, "", api(R{R::Show{kRun, false}})},
      {"GET", "/v1/runs/" + kRun, {{"tree", "1"}}, "", bad("invalid type: integer `1`")},
      {"GET", "/v1/runs/not-a-uuid", {}, "", bad("invalid run ID")},
      {"GET", "/v1/runs/" + std::string("0123ABCD-0000-4000-8000-00000000BEEF"), {}, "", bad("invalid run ID")},
      {"GET", "/v1/runs/not-a-uuid", {{"tree", "maybe"}}, "", bad("invalid type: string \"maybe\"")},
      {"GET", "/v1/runs/" + kRun + "/logs",
       {{"job", "build"}, {"section", "main:1"}, {"since_seq", "3"}, {"limit", "1000"}, {"max_bytes", "9"}}, "",
       api(R{R::Logs{kRun, "build", "main:1", 3, 1000, 9}})},
      {"GET", "/v1/runs/" + kRun + "/logs", {{"job", "123"}}, "", bad("invalid type: integer `123`")},
      {"GET", "/v1/runs/" + kRun + "/report", {{"tail", "40"}}, "", api(R{R::Report{kRun, 40}})},
      {"GET", "/v1/runs/" + kRun + "/report", {}, "", api(R{R::Report{kRun, std::nullopt}})},
      {"GET", "/v1/runs/bad/report", {}, "", bad("invalid run ID")},
      {"GET", "/v1/runs/" + kRun + "/cancel", {}, "", {Expect::NotAllowed}},
      {"GET", "/v1/runs/" + kRun + "/other", {}, "", {Expect::NotFound}},
      {"POST", "/v1/runs/" + kRun, {}, "", {Expect::NotAllowed}},
      {"POST", "/v1/runners", {}, R"({"action":"drain"})", api(R{R::Runners{A{A::Drain{}}}})},
      {"POST", "/v1/runners", {}, R"({"action":"set_limit","limit":3})", api(R{R::Runners{A{A::SetLimit{3}}}})},
      {"POST", "/v1/runners", {}, "", bad("missing field `action`")},
      {"POST", "/v1/runners", {}, "not json", bad("")},
      {"POST", "/v1/runs/" + kRun + "/cancel", {{"x", "y"}}, "not json", api(R{R::Cancel{kRun}})},
      {"POST", "/v1/runs/bad/cancel", {}, "", bad("invalid run ID")},
      {"POST", "/v1/runs/" + kRun + "/retry", {}, "", api(R{R::Retry{kRun, std::nullopt}})},
      {"POST", "/v1/runs/" + kRun + "/retry", {}, R"({"job":"build"})", api(R{R::Retry{kRun, "build"}})},
      {"POST", "/v1/runs/" + kRun + "/retry", {}, R"(["build"])", api(R{R::Retry{kRun, "build"}})},
      {"POST", "/v1/runs/" + kRun + "/retry", {}, R"({"job":"a","job":"b"})", bad("duplicate field `job`")},
      {"POST", "/v1/runs/" + kRun + "/retry", {}, R"({"job":1})", bad("invalid type: integer `1`")},
      {"POST", "/v1/runs/" + kRun + "/retry", {}, R"({} x)", bad("trailing characters")},
      {"POST", "/v1/runs/bad/retry", {}, R"({"job":1})", bad("invalid type: integer `1`")},  // body first
      {"POST", "/v1/widget/toggle", {}, "not json", api(R{R::WidgetCommandOp{C{C::Toggle{}}}})},
      {"POST", "/v1/widget/quit", {}, "{}", api(R{R::WidgetCommandOp{C{C::Quit{}}}})},
      {"POST", "/v1/widget/quit", {}, R"({"force":true})", bad("unknown field `force`")},
      {"POST", "/v1/widget/open", {}, R"({"path":"/ci/runs/x"})", api(R{R::WidgetCommandOp{C{C::Open{"/ci/runs/x"}}}})},
      {"POST", "/v1/widget/open", {}, "", bad("missing field `path`")},
      {"POST", "/v1/widget/open", {}, "5", bad("invalid type: integer `5`, expected struct OpenBody")},
      {"POST", "/v1/widget/open-external", {}, R"({"url":"https://github.com/x"})",
       api(R{R::WidgetCommandOp{C{C::OpenExternal{"https://github.com/x"}}}})},
      {"GET", "/v1/widget/open", {}, "", {Expect::NotAllowed}},
      {"POST", "/v1/widget/other", {}, "", {Expect::NotFound}},
  };
  // An ASSERT that fails returns from the whole test, so the rows after it do not run; a failed
  // EXPECT lets the loop go on.
  for (const auto& c : cases) {
    // Names the row in each failure reported until this iteration ends; without it the shared
    // assertions below would not tell which row failed.
    SCOPED_TRACE(describe(c));
    auto routed = Route::parse(c.method, c.path, c.query, c.body);
    // There is no default branch, so a new Kind needs its own case here, or its rows would pass
    // without being checked.
    switch (c.expect.kind) {
      case Expect::Page:
        ASSERT_TRUE(routed);
        // Checks only that the path routes to a page, not which one; "/" and "/app.js" are the
        // same to this table. The dashboard tests compare the served files.
        EXPECT_TRUE(std::holds_alternative<Route::Page>(routed->value));
        break;
      case Expect::Events:
        ASSERT_TRUE(routed);
        EXPECT_TRUE(std::holds_alternative<Route::Events>(routed->value));
        break;
      case Expect::Redeem: {
        ASSERT_TRUE(routed);
        // get_if gives null for another alternative, so a wrong route ends in a failed assertion
        // and not in an exception.
        auto* r = std::get_if<Route::Redeem>(&routed->value);
        ASSERT_TRUE(r);
        // With no next parameter the path is expected to be "/", hence the text "T /" in the first
        // sign-in row.
        EXPECT_EQ(r->token + " " + r->next, c.expect.text);
        break;
      }
      case Expect::Api: {
        ASSERT_TRUE(routed);
        auto* a = std::get_if<Route::Api>(&routed->value);
        // The request is tested as well as the alternative, because the comparison below
        // dereferences it.
        ASSERT_TRUE(a && a->request);
        // Comparing the serialized text covers every field that goes on the wire, and a mismatch
        // prints both requests in readable form.
        EXPECT_EQ(wire::to_compact(*a->request), wire::to_compact(*c.expect.request));
        break;
      }
      case Expect::NotFound:
        ASSERT_FALSE(routed);
        EXPECT_TRUE(std::holds_alternative<RouteError::NotFound>(routed.error().value));
        break;
      case Expect::NotAllowed:
        ASSERT_FALSE(routed);
        EXPECT_TRUE(std::holds_alternative<RouteError::MethodNotAllowed>(routed.error().value));
        break;
      case Expect::Bad: {
        ASSERT_FALSE(routed);
        auto* b = std::get_if<RouteError::BadRequest>(&routed.error().value);
        ASSERT_TRUE(b);
        // Only the start is compared, so a row can leave out the end of a long message, such as a
        // list of the expected fields; the full text is printed on a failure.
        EXPECT_TRUE(b->message.starts_with(c.expect.text)) << b->message;
        break;
      }
    }
  }
}

// Each value could lead a browser off the dashboard or break the redirect. "//x" names another
// host, browsers read a backslash as a slash, and they drop tabs, so "/\t/x" becomes "//x". The
// line break would start a new header in the answer. An empty next is refused too, although
// leaving it out means "/".
TEST(Routes, NextMustBeALocalPath) {
  for (const char* next : {"//x", "/\\x", "/\tx", "/\t/x", "/\r\nSet-Cookie:a=b", "http://x", "x", "", "/a b"}) {
    const std::vector<QueryPair> q = {{"token", "T"}, {"next", next}};
    auto routed = Route::parse("GET", "/auth", q, "");
    ASSERT_FALSE(routed) << next;
    auto* b = std::get_if<RouteError::BadRequest>(&routed.error().value);
    ASSERT_TRUE(b);
    // Compared in full, unlike the table's prefixes: all the values must give this one message,
    // whatever is wrong with them.
    EXPECT_EQ(b->message, "next must be a local path");
  }
}

// The dashboard tests want a loopback Origin on state-changing requests and none on reads, so a
// new request or action belongs on the right side of this split.
TEST(Routes, WritesAreTheStateChangingRequests) {
  EXPECT_TRUE(writes(R{R::Cancel{kRun}}));
  EXPECT_TRUE(writes(R{R::Retry{kRun, std::nullopt}}));
  EXPECT_TRUE(writes(R{R::WidgetCommandOp{C{C::Toggle{}}}}));
  // For runner requests the type alone does not settle it; the action inside does. These five
  // change something, while List and CacheUsage below only report.
  for (A a : {A{A::Drain{}}, A{A::Resume{}}, A{A::SetLimit{2}}, A{A::PruneCache{}}, A{A::ClearCache{}}})
    EXPECT_TRUE(writes(R{R::Runners{a}}));
  EXPECT_FALSE(writes(R{R::Runners{A{A::List{}}}}));
  EXPECT_FALSE(writes(R{R::Runners{A{A::CacheUsage{}}}}));
  EXPECT_FALSE(writes(R{R::List{}}));
  EXPECT_FALSE(writes(R{R::Show{kRun, true}}));
}

}  // namespace
}  // namespace vorn_service::ci::ui::routes
