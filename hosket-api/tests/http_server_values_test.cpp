// Limits, targets, requests, responses and bodies of the HTTP server, without
// a socket.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/http_server.hpp"

namespace hs = hosket_api::http_server;
namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;
using vorn_base::IoErrorKind;

namespace {

// Each call builds a separate runtime with two workers. Tests call it from the plain test thread
// and hand their coroutines to block_on.
ae::Runtime make_runtime() { return ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value(); }

// Every frame of a body, or the error that ended it.
std::vector<std::string> drain(hs::ServerBody& body, std::string* error = nullptr) {
  // The runtime lives only for this call, and block_on holds the calling thread until the body
  // ends, so call drain from ordinary test code and not from inside a coroutine.
  auto rt = make_runtime();
  return rt.block_on([](hs::ServerBody& b, std::string* err) -> ae::Async<std::vector<std::string>> {
    std::vector<std::string> frames;
    for (;;) {
      // The result has two layers: the outer one tells success from failure, the inner one tells a
      // frame from the end of the body.
      auto f = co_await b.next_frame();
      if (!f) {
        if (err) *err = f.error().message;
        break;
      }
      if (!*f) break;
      // The frame is copied into its own string, so the collected list does not depend on the
      // body's storage once the next frame is read.
      frames.emplace_back(**f);
    }
    co_return frames;
  }(body, error));
}

}  // namespace

TEST(HttpServerLimits, RangesAreCheckedFieldByField) {
  // One row changes one field. The lambdas capture nothing, which is what lets them convert to the
  // plain function pointer in change.
  struct Case {
    const char* what;
    void (*change)(hs::Limits&);
    bool accepted;
  };
  // Where both neighbours of a bound are listed they pin it exactly: 65536 connections pass and
  // 65537 fail, a read buffer of 8192 passes and 8191 fails. Zero is legal for the request body
  // size and the response header count, but not for connections, SSE event size, request header
  // count or the header timeout.
  const Case cases[] = {
      {"defaults", [](hs::Limits&) {}, true},
      {"no connections", [](hs::Limits& l) { l.max_connections = 0; }, false},
      {"65537 connections", [](hs::Limits& l) { l.max_connections = 65537; }, false},
      {"65536 connections", [](hs::Limits& l) { l.max_connections = 65536; }, true},
      {"request body 0", [](hs::Limits& l) { l.max_request_body_bytes = 0; }, true},
      {"request body over 1 GiB", [](hs::Limits& l) { l.max_request_body_bytes = hs::kGiB + 1; }, false},
      {"response body over 1 GiB", [](hs::Limits& l) { l.max_response_body_bytes = hs::kGiB + 1; }, false},
      {"file response over 1 TiB", [](hs::Limits& l) { l.max_file_response_bytes = hs::kTiB + 1; }, false},
      {"chunk 1023", [](hs::Limits& l) { l.body_chunk_bytes = 1023; }, false},
      {"chunk 65537", [](hs::Limits& l) { l.body_chunk_bytes = 65537; }, false},
      {"chunk 1024", [](hs::Limits& l) { l.body_chunk_bytes = 1024; }, true},
      {"sse 0", [](hs::Limits& l) { l.max_sse_event_bytes = 0; }, false},
      {"sse over 1 MiB", [](hs::Limits& l) { l.max_sse_event_bytes = hs::kMiB + 1; }, false},
      {"read buffer 8191", [](hs::Limits& l) { l.max_read_buffer_bytes = 8191; }, false},
      {"read buffer 8192", [](hs::Limits& l) { l.max_read_buffer_bytes = 8192; }, true},
      {"read buffer over 1 MiB", [](hs::Limits& l) { l.max_read_buffer_bytes = hs::kMiB + 1; }, false},
      {"request headers 0", [](hs::Limits& l) { l.max_request_headers = 0; }, false},
      {"request headers 1025", [](hs::Limits& l) { l.max_request_headers = 1025; }, false},
      {"response headers 0", [](hs::Limits& l) { l.max_response_headers = 0; }, true},
      {"response headers 1025", [](hs::Limits& l) { l.max_response_headers = 1025; }, false},
      {"response header bytes over 1 MiB", [](hs::Limits& l) { l.max_response_header_bytes = hs::kMiB + 1; }, false},
      {"header timeout zero", [](hs::Limits& l) { l.header_read_timeout = 0s; }, false},
      {"body timeout negative", [](hs::Limits& l) { l.body_read_timeout = -1s; }, false},
      {"handler timeout 365 days", [](hs::Limits& l) { l.handler_timeout = 31536000s; }, true},
      {"stall 365 days and 1 ns", [](hs::Limits& l) { l.write_stall_timeout = 31536000s + 1ns; }, false},
      {"lifetime 1 ns", [](hs::Limits& l) { l.connection_lifetime = 1ns; }, true},
  };
  for (const auto& c : cases) {
    // Fresh defaults for every row keep a bad value from one case out of the next, so a refusal
    // can only come from the field just changed.
    hs::Limits limits;
    c.change(limits);
    auto r = limits.validate();
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    if (!r) {
      // All refusals share one kind and one text, so the error does not tell which field was bad;
      // the row's label does that in the failure output.
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << c.what;
      EXPECT_EQ(r.error().message, "invalid HTTP server limits") << c.what;
    }
  }
}

TEST(HttpServerLimits, HeadersFitCountsLinesAndBytes) {
  hs::Limits limits;
  limits.max_response_headers = 2;
  // A header line is charged its name, its value and 4 more bytes. "a" with "1" costs 1 + 1 + 4 =
  // 6, so two such lines use the budget of 12 exactly.
  limits.max_response_header_bytes = 2 * (1 + 1 + 4);
  hs::HeaderMap map;
  EXPECT_TRUE(hs::headers_fit(map, limits));
  map.append("a", "1");
  // Repeating a name adds a second line instead of replacing the first. The map is now at both
  // limits, 2 lines and 12 bytes, and reaching a limit still fits.
  map.append("a", "2");
  EXPECT_TRUE(hs::headers_fit(map, limits));
  map.append("b", "");
  EXPECT_FALSE(hs::headers_fit(map, limits)) << "three lines";
  // Two lines stay within the line count, so only the byte total can refuse this map: (2 + 1 + 4)
  // + (1 + 1 + 4) = 13.
  hs::HeaderMap big;
  big.append("ab", "1");
  big.append("a", "1");
  EXPECT_FALSE(hs::headers_fit(big, limits)) << "13 bytes over 12";
}

TEST(HttpServerTarget, DecodeAndQueryPairs) {
  // The flag decides whether a plus sign means a space. With false, as in the next check, it stays
  // a plus.
  EXPECT_EQ(hs::target::decode("a%20b+c", true).value(), "a b c");
  EXPECT_EQ(hs::target::decode("a+b", false).value(), "a+b");
  EXPECT_EQ(hs::target::decode("%C3%A9", false).value(), "\xC3\xA9");
  // These fail for different reasons: "%zz" has no hex digits, "%e9" decodes to a lone byte that
  // is not valid UTF-8, and the last two end before the escape is complete.
  for (const char* bad : {"%zz", "%e9", "%4", "%"}) {
    auto r = hs::target::decode(bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "invalid UTF-8 percent-encoded target component");
  }

  // The empty piece between the two ampersands is skipped, while "c" without an equals sign gives
  // an empty value and "=v" an empty name. Only the first equals sign splits, so "k=v=w" keeps
  // "v=w" as its value.
  hs::target::QueryPairs pairs("a=1&&b=%20x+y&c&=v&k=v=w");
  std::vector<std::pair<std::string, std::string>> got;
  while (auto item = pairs.next()) got.push_back(item->value());
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", " x y"}, {"c", ""}, {"", "v"}, {"k", "v=w"}};
  EXPECT_EQ(got, want);

  // A bad piece yields its error and iteration goes on.
  hs::target::QueryPairs mixed("x=%zz&y=2");
  auto first = mixed.next();
  // The outer optional says that there was a piece, the inner result whether it decoded. A loop
  // that stops on an empty outer value therefore does not mistake a bad piece for the end.
  ASSERT_TRUE(first && !first->has_value());
  auto second = mixed.next();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->first, "y");
  EXPECT_FALSE(mixed.next());
}

TEST(HttpServerRequest, PathAndQueryOfEachTargetForm) {
  struct Case {
    const char* target;
    const char* path;
    // An absent query and an empty one are different answers: "/a" has none, while "/a?" has an
    // empty one and keeps its question mark when written out again.
    std::optional<std::string> query;
    const char* reserialised;
  };
  // An absolute target without a path gains "/" both in path() and in the rewritten target. The
  // host-and-port form has no path at all, so path() is empty there.
  const Case cases[] = {
      {"/?x=1", "/", "x=1", "/?x=1"},
      {"/a/b?c", "/a/b", "c", "/a/b?c"},
      {"/a", "/a", std::nullopt, "/a"},
      {"/a?", "/a", "", "/a?"},
      {"http://example.test/p?q=1", "/p", "q=1", "http://example.test/p?q=1"},
      {"http://example.test", "/", std::nullopt, "http://example.test/"},
      {"example.test:443", "", std::nullopt, "example.test:443"},
  };
  for (const auto& c : cases) {
    auto uri = hs::target::Uri::parse(c.target);
    ASSERT_TRUE(uri) << c.target;
    hs::Request req("GET", *uri, {}, "");
    EXPECT_EQ(req.path(), c.path) << c.target;
    auto q = req.query();
    // The query is copied into an optional string so that a missing value and an empty one still
    // compare as different.
    EXPECT_EQ(q ? std::optional<std::string>(std::string(*q)) : std::nullopt, c.query) << c.target;
    EXPECT_EQ(req.target(), c.reserialised) << c.target;
  }
  hs::HeaderMap headers;
  headers.append("x-thing", "one");
  headers.append("x-thing", "two");
  hs::Request req("GET", *hs::target::Uri::parse("/"), headers, "");
  // Lookup ignores case and returns the first of several values.
  EXPECT_EQ(req.header("X-Thing").value(), "one");
  // A name that could not be a header, here because of the space, simply finds nothing, the same
  // as a valid name that is absent.
  EXPECT_FALSE(req.header("bad name"));
  EXPECT_FALSE(req.header("absent"));
}

TEST(HttpServerResponse, StatusAndHeaderRules) {
  // 199 and 600 sit just outside the range of final statuses, 200 to 599.
  EXPECT_EQ(hs::Response::create(199, "").error().message, "invalid final HTTP status");
  EXPECT_EQ(hs::Response::create(600, "").error().kind, IoErrorKind::InvalidInput);
  // 204 itself is allowed as long as the body is empty; the loop below shows that one byte of
  // content is enough for a refusal.
  EXPECT_TRUE(hs::Response::create(204, ""));
  for (std::uint16_t s : {204, 205, 304}) {
    auto r = hs::Response::create(s, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HTTP status does not permit response content");
  }

  // Each call starts from a new empty 200 response, so no header carries over between checks.
  auto with = [](std::string_view name, std::string_view value) {
    return hs::Response::create(200, "").value().with_header(name, value);
  };
  // The spellings mix upper and lower case, because header names have to be matched without regard
  // to case.
  for (const char* framing : {"Transfer-Encoding", "content-length", "Connection", "TE", "keep-alive",
                              "Proxy-Connection", "upgrade", "trailer"}) {
    auto r = with(framing, "x");
    ASSERT_FALSE(r) << framing;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "HTTP framing header is transport-owned");
  }
  // Control characters and DEL in a value, or a space in a name, give kind Other, which sets
  // malformed text apart from the InvalidInput of a forbidden framing header.
  EXPECT_EQ(with("x", "a\x01").error().kind, IoErrorKind::Other);
  EXPECT_EQ(with("x", "a\x7f").error().kind, IoErrorKind::Other);
  EXPECT_EQ(with("bad name", "v").error().kind, IoErrorKind::Other);
  EXPECT_TRUE(with("x", "\tleading tab and \x80 high bytes"));

  // with_header appends. The second call uses another case for the same name, yet both values are
  // found together and in the order they were added.
  auto twice = with("X-A", "1").value().with_header("x-a", "2").value();
  auto all = twice.headers().get_all("x-a");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "1");
  EXPECT_EQ(all[1], "2");
}

TEST(HttpServerResponse, EventStreamNeedsRuntimeAndKeepalive) {
  // A factory, so that each event_stream call gets its own source. That source reports its end on
  // the first pull.
  auto none = [] { return []() -> ae::Async<std::optional<hs::body::EventItem>> { co_return std::nullopt; }; };
  // This runs on the bare test thread, before any block_on, and the keepalive of 1s is valid, so
  // the lack of a runtime is the only reason to refuse.
  auto outside = hs::Response::event_stream(none(), 1s);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, IoErrorKind::Other);
  EXPECT_EQ(outside.error().message, "no hosket-api async runtime is active on this thread");

  auto rt = make_runtime();
  rt.block_on([&]() -> ae::Async<void> {
    // One value just below and one just above the accepted keepalive range. They are tried inside
    // the runtime, since outside it the call would fail for the other reason.
    for (auto bad : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(31536000s + 1ns)}) {
      auto r = hs::Response::event_stream(none(), bad);
      EXPECT_FALSE(r);
      // ASSERT macros leave with a plain return, which a coroutine may not contain, so the error
      // is read behind an if.
      if (!r) {
        EXPECT_EQ(r.error().message, "invalid SSE keepalive");
      }
    }
    auto ok = hs::Response::event_stream(none(), 1s);
    EXPECT_TRUE(ok);
    if (ok) {
      EXPECT_EQ(ok->status(), 200);
      EXPECT_EQ(ok->headers().get("content-type").value(), "text/event-stream");
      EXPECT_EQ(ok->headers().get("cache-control").value(), "no-cache");
    }
    co_return;
  }());
}

TEST(HttpServerBody, EventFraming) {
  EXPECT_EQ(hs::body::frame_event("a"), "data: a\n\n");
  EXPECT_EQ(hs::body::frame_event("a\nb"), "data: a\ndata: b\n\n");
  // CRLF counts as a single line break and a lone CR as one too, so neither leaves an extra empty
  // data line.
  EXPECT_EQ(hs::body::frame_event("x\r\ny\rz"), "data: x\ndata: y\ndata: z\n\n");
  // A trailing newline starts one more line, which is kept as an empty data field.
  EXPECT_EQ(hs::body::frame_event("a\n"), "data: a\ndata: \n\n");
  EXPECT_EQ(hs::body::frame_event(""), "data: \n\n");
}

TEST(HttpServerBody, MemoryBodyFramesAndLimits) {
  hs::Limits limits;
  // With the default chunk size the body splits as 65536 + 65536 + 18928 = 150000.
  auto body = hs::ServerBody::bytes(std::string(150000, 'x'));
  ASSERT_TRUE(body.configure(limits));
  EXPECT_EQ(body.size_hint().value(), 150000u);
  auto frames = drain(body);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].size(), 65536u);
  EXPECT_EQ(frames[1].size(), 65536u);
  EXPECT_EQ(frames[2].size(), 18928u);
  EXPECT_TRUE(body.is_end_stream());

  // The limit is inclusive: 11 bytes are refused and 10 pass. The refusal comes from configure,
  // before a frame is asked for.
  limits.max_response_body_bytes = 10;
  auto big = hs::ServerBody::bytes(std::string(11, 'x'));
  auto r = big.configure(limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "HTTP response exceeds configured limit");
  EXPECT_TRUE(hs::ServerBody::bytes(std::string(10, 'x')).configure(limits));
}

TEST(HttpServerBody, EventLimitAndKeepalive) {
  hs::Limits limits;
  // The limit applies to the event text and not to the framed output: "abcd" passes with 4 bytes
  // although its frame is 12 bytes long.
  limits.max_sse_event_bytes = 4;
  auto rt = make_runtime();
  std::vector<std::string> frames;
  std::string error;
  rt.block_on([&]() -> ae::Async<void> {
    // Items and position sit behind shared pointers, so copies of the source advance the same
    // position.
    auto items = std::make_shared<std::vector<hs::body::EventItem>>(
        std::vector<hs::body::EventItem>{"abcd", "abcde", "never"});
    auto index = std::make_shared<std::size_t>(0);
    hs::body::EventSource source = [items, index]() -> ae::Async<std::optional<hs::body::EventItem>> {
      if (*index >= items->size()) co_return std::nullopt;
      // The pause is five times the 10ms keepalive, which leaves room for keepalive frames before
      // the second item. How many arrive depends on timing, so the checks below ask only for the
      // first one.
      if (*index == 1) co_await ae::sleep(50ms);  // one quiet period first
      co_return (*items)[(*index)++];
    };
    auto body = hs::ServerBody::events(source, 10ms);
    EXPECT_TRUE(body.configure(limits));
    EXPECT_FALSE(body.size_hint());
    for (;;) {
      auto f = co_await body.next_frame();
      // "abcde" is 5 bytes against a limit of 4, so the body fails here and the third item is not
      // delivered.
      if (!f) {
        error = f.error().message;
        break;
      }
      if (!*f) break;
      frames.emplace_back(**f);
    }
  }());
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front(), "data: abcd\n\n");
  // A line starting with a colon is an SSE comment, which keeps the connection busy without giving
  // the client an event.
  EXPECT_EQ(frames[1], ":\n\n");
  EXPECT_EQ(error, "SSE event exceeds configured limit");
}

TEST(HttpServerBody, FileBodyPrefixTruncationAndBudget) {
  // This has to be a writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/vorn-http-body-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string content(3000, 'f');
  ASSERT_EQ(::write(fd, content.data(), content.size()), 3000);
  ::lseek(fd, 0, SEEK_SET);

  hs::Limits limits;
  limits.body_chunk_bytes = 1024;
  // The body is promised 4000 bytes but the file holds 3000, which forces the truncation error.
  // The size hint adds the prefix: 3 + 4000 = 4003.
  auto body = hs::ServerBody::file(fd, 4000, "pre");
  ASSERT_TRUE(body.configure(limits));
  EXPECT_EQ(body.size_hint().value(), 4003u);
  // A single permit has to be enough for several chunk reads in a row.
  auto budget = hs::ReadBudget::create(1);
  body.set_read_budget(budget);
  std::string error;
  auto frames = drain(body, &error);
  // The prefix is a frame of its own, then the file gives 1024, 1024 and 952 bytes. The data that
  // exists is delivered before the error is reported.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], "pre");
  EXPECT_EQ(frames[1].size(), 1024u);
  EXPECT_EQ(frames[3].size(), 3000u - 2048u);
  EXPECT_EQ(error, "response file was truncated");
  EXPECT_EQ(budget.available(), 1u) << "the permit came back";

  // /dev/zero does not run out of data, so an empty result can only come from the budget, which
  // has no permits.
  int fd2 = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  auto starved = hs::ServerBody::file(fd2, 10);
  auto empty_budget = hs::ReadBudget::create(0);
  starved.set_read_budget(empty_budget);
  std::string starved_error;
  EXPECT_TRUE(drain(starved, &starved_error).empty());
  EXPECT_EQ(starved_error, "HTTP file read capacity exhausted");

  limits.max_file_response_bytes = 100;
  // The prefix counts towards the file limit: 98 + 3 = 101, one over 100.
  auto too_big = hs::ServerBody::file(::open("/dev/zero", O_RDONLY | O_CLOEXEC), 98, "abc");
  EXPECT_FALSE(too_big.configure(limits));
}
