// Request framing of the Docker proxy over a real socket pair.
#include "vorn_service/docker_proxy_framing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace dp = vorn_service::docker_proxy;

// A socket pair whose writing end is fed from a thread and then closed.
class Feed {
 public:
  // The bytes are written from a thread because a body of kMaxCreateBodyBytes may not fit in the
  // socket's buffer, and a write from the test's own thread would then wait for a reader that has
  // not started. The half-close afterwards is what gives the reader its end of stream.
  explicit Feed(std::string bytes) {
    // A constructor cannot use ASSERT_EQ, which returns from the function it is in.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    writer_ = std::thread([this, b = std::move(bytes)] {
      (void)dp::write_all(fds_[1], b);
      ::shutdown(fds_[1], SHUT_WR);
    });
  }
  ~Feed() {
    // A reader that stopped early must not leave the writer blocked.
    ::shutdown(fds_[0], SHUT_RDWR);
    // The writer still uses fds_[1], so both descriptors stay open until it has finished.
    writer_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2]{-1, -1};
  std::thread writer_;
};

// Reads until end of stream or an error, so the caller must first close the writing end or this
// waits forever.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// There are three outcomes: an error, nothing when the stream ends before any byte, or a head. The
// feed and the reader go away on return, so bytes after the head, such as the "body" below, are
// dropped.
std::expected<std::optional<dp::Head>, dp::IoError> head_of(const std::string& bytes) {
  Feed f(bytes);
  dp::BufferedReader in(f.fd());
  return dp::read_head(in);
}

TEST(DockerProxyFraming, Heads) {
  // The empty lines in front are skipped, and the request line is split at its first two spaces.
  // The leading space therefore gives an empty method, GET becomes the target, and the rest is the
  // version with only its end trimmed.
  auto h = head_of("\r\n\n GET  HTTP/1.1 extra \r\n X-A:  one  \r\nX-B:two\r\n\r\nbody");
  ASSERT_TRUE(h && *h) << (h ? "" : h.error().message);
  EXPECT_EQ((*h)->method, "");
  EXPECT_EQ((*h)->target, "GET");
  EXPECT_EQ((*h)->version, " HTTP/1.1 extra");
  ASSERT_EQ((*h)->headers.size(), 2u);
  // The value is trimmed but the name keeps its leading space. The folded lines refused below
  // differ in that they follow another header.
  EXPECT_EQ((*h)->headers[0], (std::pair<std::string, std::string>{" X-A", "one"}));
  EXPECT_EQ((*h)->headers[1], (std::pair<std::string, std::string>{"X-B", "two"}));

  auto empty_target = head_of("GET  HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(empty_target && *empty_target);
  EXPECT_EQ((*empty_target)->target, "");
  // A stream that ends before its first byte is a normal end, not an error; one that ends inside a
  // head is refused as truncated.
  auto end = head_of("");
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string filler = "X-Fill: ";
  const std::string line = "GET / HTTP/1.1\r\n";
  // A head of exactly the limit: request line, one header, blank line.
  const std::string exact = line + filler + std::string(dp::kMaxHeadBytes - line.size() - filler.size() - 4, 'a') +
                            "\r\n\r\n";
  // The fixed parts are 16 bytes of request line, 8 of filler and 4 for the two line ends. The
  // refused row below subtracts 3 instead of 4, which makes it one byte too long.
  ASSERT_EQ(exact.size(), dp::kMaxHeadBytes);
  auto fits = head_of(exact);
  EXPECT_TRUE(fits && *fits);
  // As many headers as allowed, each of the smallest size.
  std::string many = line;
  // The blank line is left off, so a row below can add one more header and pass the limit by
  // exactly one.
  for (std::size_t i = 0; i < dp::kMaxHeaders; ++i) many += "a:\r\n";
  auto most = head_of(many + "\r\n");
  ASSERT_TRUE(most && *most);
  EXPECT_EQ((*most)->headers.size(), dp::kMaxHeaders);
  // The heads beyond a bound are refused as too large (the proxy answers
  // 431), the others as unreadable (400).
  struct Refusal {
    std::string bytes;
    std::string error;
    bool too_large = false;
  };
  // The row made only of line feeds shows that skipped empty lines count towards the size limit
  // too, so a peer cannot send them without end.
  const Refusal cases[] = {
      {"GET /\r\n\r\n", "malformed request line"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "malformed header"},
      {"GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", "obsolete folded header line"},
      {"GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n", "obsolete folded header line"},
      {"GET / HTTP/1.1\r\nX: y\r\n", "truncated or oversized request head"},
      {line + filler + std::string(dp::kMaxHeadBytes - line.size() - filler.size() - 3, 'a') + "\r\n\r\n",
       "request head too large", true},
      // One endless line is cut at the limit, never buffered whole.
      {"GET / HTTP/1.1\r\nX: " + std::string(3 * dp::kMaxHeadBytes, 'a'), "request head too large", true},
      {std::string(dp::kMaxHeadBytes + 2, '\n'), "request head too large", true},
      {many + "a:\r\n\r\n", fmt::format("request head has more than {} headers", dp::kMaxHeaders), true},
      {"GET /\xff HTTP/1.1\r\n\r\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = head_of(c.bytes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(dp::is_framing_error(r.error())) << c.error;
    // The kind of the error, not its message, tells an oversized head from an unreadable one; both
    // count as framing errors.
    EXPECT_EQ(r.error().kind == vorn_base::IoErrorKind::FileTooLarge, c.too_large) << c.error;
  }
}

TEST(DockerProxyFraming, HeaderValues) {
  const auto with = [](std::vector<std::pair<std::string, std::string>> headers) {
    dp::Head h{"POST", "/x", "HTTP/1.1", std::move(headers)};
    return h;
  };
  // A length is plain decimal digits; where several are given they must
  // agree, or the proxy and the engine could each read a different body.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::expected<std::uint64_t, std::string> length;
  };
  const auto bad = [](const char* why) { return std::unexpected(std::string(why)); };
  // Lengths are compared as numbers, so 012 and 12 agree. The largest one taken is
  // 9223372036854775807; the next number is refused although it would fit in 64 unsigned bits. In
  // the last row the malformed second value is reported, so each value is parsed even when the
  // first was good.
  const Case lengths[] = {
      {{{"content-LENGTH", "12"}}, 12},
      {{{"Content-Length", " 12 "}}, 12},
      {{{"Content-Length", "012"}, {"content-length", "12"}}, 12},
      {{{"Content-Length", "9223372036854775807"}}, 9223372036854775807u},
      {{{"Content-Length", "+12"}}, bad("malformed Content-Length")},
      {{{"Content-Length", "-1"}}, bad("malformed Content-Length")},
      {{{"Content-Length", "12a"}}, bad("malformed Content-Length")},
      {{{"Content-Length", "0x10"}}, bad("malformed Content-Length")},
      {{{"Content-Length", "1 2"}}, bad("malformed Content-Length")},
      {{{"Content-Length", "12, 12"}}, bad("malformed Content-Length")},
      {{{"Content-Length", ""}}, bad("malformed Content-Length")},
      {{{"Content-Length", "9223372036854775808"}}, bad("malformed Content-Length")},
      {{{"Content-Length", "18446744073709551616"}}, bad("malformed Content-Length")},
      {{{"Content-Length", "12"}, {"Content-Length", "5"}}, bad("two Content-Length headers that differ")},
      {{{"Content-Length", "5"}, {"X", "y"}, {"content-length", "+5"}}, bad("malformed Content-Length")},
  };
  for (const auto& c : lengths) {
    const auto n = with(c.headers).content_length();
    // Both sides must hold the same alternative before either is dereferenced below.
    ASSERT_EQ(n.has_value(), c.length.has_value()) << c.headers.front().second;
    if (n) {
      EXPECT_EQ(*n, *c.length);
    } else {
      EXPECT_EQ(n.error().message, c.length.error());
    }
  }
  // A request without the header has a body of length zero.
  EXPECT_EQ(with({}).content_length().value(), 0u);
  EXPECT_TRUE(with({{"transfer-encoding", "gzip, Chunked"}}).chunked());
  EXPECT_FALSE(with({{"x", "chunked"}}).chunked());
  // The names to drop are given in lower case and match in any case. The other headers keep their
  // order, and the text ends without the blank line that closes a head.
  EXPECT_EQ(with({{"A", "1"}, {"Content-length", "3"}, {"Transfer-Encoding", "chunked"}, {"B", "2"}})
                .encode({"content-length", "transfer-encoding"}),
            "POST /x HTTP/1.1\r\nA: 1\r\nB: 2\r\n");
}

TEST(DockerProxyFraming, ChunkedBodies) {
  {
    // Relayed exactly as read, extensions and trailers included.
    const std::string body = "1A;ext=1\r\n" + std::string(26, 'x') + "\r\n0\r\nTrailer: t\r\n\r\nNEXT";
    // The size 1A is hexadecimal for 26, the number of x's that follow. The 4 bytes of NEXT lie
    // beyond the body and must not be relayed.
    Feed f(body);
    int out[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
    dp::BufferedReader in(f.fd());
    dp::RelaySink relay(out[1]);
    // Nobody reads the other end until the relay has returned, which works because this body is
    // small enough for the socket's buffer.
    ASSERT_TRUE(dp::read_chunked(in, relay));
    ::close(out[1]);
    EXPECT_EQ(read_all(out[0]), body.substr(0, body.size() - 4));
    EXPECT_EQ(in.buffered(), "NEXT");
    ::close(out[0]);
  }
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted
  };
  const std::string max_chunk = fmt::format("{:x}", dp::kMaxCreateBodyBytes);
  // The limit holds for the sum of the chunks: the first row reaches it exactly, and in the second
  // a further chunk of one byte goes over it. The row 1A ;x is refused for the space before the
  // semicolon.
  const Case cases[] = {
      {max_chunk + "\r\n" + std::string(dp::kMaxCreateBodyBytes, 'a') + "\r\n0\r\n\r\n", ""},
      {max_chunk + "\r\n" + std::string(dp::kMaxCreateBodyBytes, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
       "create body too large"},
      {"1A ;x\r\n", "malformed chunk size"},
      {"zz\r\n", "malformed chunk size"},
      {"\r\n", "malformed chunk size"},
      {"", "chunked body ended early"},
      {"0\r\nTrailer: t\r\n", "chunked trailer ended early"},
      {std::string(dp::kMaxChunkLineBytes + 1, '1'), "malformed chunk size"},
  };
  for (const auto& c : cases) {
    Feed f(c.bytes);
    dp::BufferedReader in(f.fd());
    std::string body;
    dp::ChunkSink sink(body);
    auto r = dp::read_chunked(in, sink);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      // The one accepted row carries a body of exactly the limit, so an accepted row of another
      // size would need its own expected length.
      EXPECT_EQ(body.size(), dp::kMaxCreateBodyBytes);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(DockerProxyFraming, LengthBodies) {
  {
    Feed f("abc");
    dp::BufferedReader in(f.fd());
    EXPECT_EQ(dp::collect_body(in, 3).value(), "abc");
  }
  {
    Feed f("ab");
    dp::BufferedReader in(f.fd());
    int out[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
    // Three bytes are announced and two arrive. The relay fails, yet what it had read is already
    // passed on, as the "ab" read back below shows.
    EXPECT_EQ(dp::relay_body(in, out[1], 3).error().message, "request body ended early");
    ::close(out[1]);
    EXPECT_EQ(read_all(out[0]), "ab");
    ::close(out[0]);
  }
  // The stream is empty, yet the error is about size and not an early end, so the announced length
  // is checked before anything is read.
  Feed f("");
  dp::BufferedReader in(f.fd());
  EXPECT_EQ(dp::collect_body(in, dp::kMaxCreateBodyBytes + 1).error().message, "create body too large");
}

}  // namespace
