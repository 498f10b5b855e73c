// The stdio server: the protocol's edge cases through the read-answer loop
// over pipes (with a recording backend), and the program `vorn mcp` as a
// child process for its exit statuses and its standard streams.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording_backend.hpp"
#include "vorn_core/json_writer.hpp"
#include "vorn_service/mcp/call.hpp"
#include "vorn_service/mcp/server.hpp"
#include "vorn_test/support.hpp"

namespace {

using nlohmann::json;
using mcp_test::RecordingBackend;

// Sent first in most tests, since other requests apart from ping are refused until it is answered.
// Its own answer is then lines[0], and the answers under test start at lines[1].
const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

struct Served {
  std::vector<std::string> lines;  // without their line feeds
  std::string raw;
  // Whether serve returned a value rather than an error. It stays false when the pipes could not
  // be made.
  bool ok = false;
};

// One write may take only part of the bytes, so the loop goes on from where the last one stopped.
// It gives up quietly on an error, and the caller's checks on the output then tell the result.
void write_all_to(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Runs the loop over `input`, written by one thread and read back by
// another, and gives what it wrote.
Served serve_bytes(const std::string& input, const RecordingBackend& backend) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  // A pipe holds a limited amount, so input and output need threads of their own; otherwise a long
  // request or answer could block the loop with nobody at the other end. Closing in[1] is what
  // gives the loop its end of input.
  std::thread writer([&] {
    write_all_to(in[1], input);
    ::close(in[1]);
  });
  // Declared before the reader thread, which appends to raw through a reference. The calling
  // thread touches raw only after the join; until then it writes only ok, a separate member.
  Served s;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) s.raw.append(buf, static_cast<std::size_t>(n));
  });
  // The loop runs on the calling thread. Once it returns, out[1] must be closed before the reader
  // is joined, because the reader stops only at end of file. in[0] stays open until the writer is
  // joined, so input the loop leaves unread has to fit in the pipe.
  s.ok = vorn_service::mcp::serve(in[0], out[1], backend).has_value();
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  std::size_t start = 0;
  // After the loop start is one past the last line feed. It equals the size of raw only if nothing
  // follows that line feed, which also holds when there was no output at all.
  for (std::size_t nl; (nl = s.raw.find('\n', start)) != std::string::npos; start = nl + 1)
    s.lines.push_back(s.raw.substr(start, nl - start));
  EXPECT_EQ(start, s.raw.size()) << "an answer without its line feed";
  return s;
}

// Ends every line with a plain LF. Tests of CR LF or of a last line without an end call
// serve_bytes directly.
Served serve_lines(const std::vector<std::string>& lines, const RecordingBackend& backend) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  return serve_bytes(input, backend);
}

// The id is JSON text, not a value: pass null, 7 or a string with its quotes, as in R"("a-b")".
// The message is inserted without escaping, so it must not contain quotes or backslashes. Members
// are laid out in key order to match the server's text.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

TEST(StdioServer, InitializeAnswerIsOneCompactLineInKeyOrder) {
  RecordingBackend b;
  auto s = serve_lines({kInit}, b);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0],
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"Vorn exposes )"
            R"(read-only native daemon diagnostics and bounded job control. It does not execute shell commands through MCP.",)"
            R"("protocolVersion":"2025-06-18","serverInfo":{"name":"vorn","version":"0.1.0"}}})");
}

TEST(StdioServer, EachLineGetsItsAnswerOrNone) {
  struct Row {
    std::string line;
    std::string answer;  // empty: no answer
  };
  // Three codes are told apart. -32700 with a null id covers text that cannot be read as a request
  // object, including repeated members at any tested level and a missing or mistyped method or
  // jsonrpc, even if an id is present. -32600 covers arrays of the wrong shape, and wrong versions
  // or id types, where the id is echoed. -32601 is an unknown method; names are case-sensitive. An
  // array of three or four elements is read as jsonrpc, id, method, params. A null id counts as
  // none, so no answer is sent.
  const std::vector<Row> rows = {
      {"", ""},
      {"\r", ""},
      {"not json", error_line("null", -32700, "invalid JSON-RPC payload")},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","method":"tools/list"})",
       error_line("null", -32700, "invalid JSON-RPC payload")},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorn_status","name":"vorn_jobs"}})",
       error_line("null", -32700, "invalid JSON-RPC payload")},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"x\xff\"}", error_line("null", -32700, "invalid JSON-RPC payload")},
      {R"({"jsonrpc":"2.0","id":2})", error_line("null", -32700, "invalid JSON-RPC payload")},
      {R"({"id":2,"method":"ping"})", error_line("null", -32700, "invalid JSON-RPC payload")},
      {R"({"jsonrpc":2,"id":2,"method":"ping"})", error_line("null", -32700, "invalid JSON-RPC payload")},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", error_line("null", -32700, "invalid JSON-RPC payload")},
      // Readable JSON that is no request: a batch, an empty array, an array
      // of another length or shape.
      {R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":3,"method":"ping"}])",
       error_line("null", -32600, "invalid JSON-RPC request")},
      {R"([])", error_line("null", -32600, "invalid JSON-RPC request")},
      {R"([{"jsonrpc":"2.0","id":2,"method":"tools/list"},1,2])", error_line("null", -32600, "invalid JSON-RPC request")},
      {R"(["2.0",4])", error_line("null", -32600, "invalid JSON-RPC request")},
      {R"(["2.0",4,"ping",{},5])", error_line("null", -32600, "invalid JSON-RPC request")},
      {R"(["2.0",4,"nothing"])", error_line("4", -32601, "unsupported MCP method")},
      {R"(["2.0",4,"ping"])", R"({"id":4,"jsonrpc":"2.0","result":{}})"},
      {"[1,2", error_line("null", -32700, "invalid JSON-RPC payload")},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{}}})", R"({"id":"p","jsonrpc":"2.0","result":{}})"},
      {R"(["2.0",4,"tools/call",{"name":"vorn_status"}])", ""},  // checked below
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", error_line("7", -32600, "invalid JSON-RPC request")},
      {R"({"jsonrpc":"1.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error_line("true", -32600, "invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", error_line("[1]", -32600, "invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", error_line(R"({"a":1})", -32600, "invalid JSON-RPC request")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"nothing"})", error_line("1.5", -32601, "unsupported MCP method")},
      {R"({"jsonrpc":"2.0","id":"a-b","method":"nothing"})", error_line(R"("a-b")", -32601, "unsupported MCP method")},
      {R"({"jsonrpc":"2.0","id":-3,"method":"nothing"})", error_line("-3", -32601, "unsupported MCP method")},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"nothing"})",
       error_line("18446744073709551615", -32601, "unsupported MCP method")},
      {R"({"jsonrpc":"2.0","id":"P","method":"Ping"})", error_line(R"("P")", -32601, "unsupported MCP method")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vorn_status"}})", ""},
      {R"({"jsonrpc":"2.0","id":6,"method":"Tools/List","extra":1})", error_line("6", -32601, "unsupported MCP method")},
  };
  for (const auto& r : rows) {
    // A fresh backend for each row, so that reached() holds only what this row caused, and an
    // initialize first, so that the row is not refused for want of a session.
    RecordingBackend b;
    auto s = serve_lines({kInit, r.line}, b);
    ASSERT_TRUE(s.ok) << r.line;
    // This row's empty answer does not mean silence: its result is too long to spell out in the
    // table. It has to be handled before the count below, which would expect the initialize answer
    // alone.
    if (r.line.starts_with(R"(["2.0",4,"tools/call")")) {
      ASSERT_EQ(s.lines.size(), 2u);
      EXPECT_TRUE(s.lines[1].starts_with(R"({"id":4,"jsonrpc":"2.0","result":{"content":)")) << s.lines[1];
      continue;
    }
    ASSERT_EQ(s.lines.size(), r.answer.empty() ? 1u : 2u) << r.line;
    if (!r.answer.empty()) {
      EXPECT_EQ(s.lines[1], r.answer) << r.line;
    }
    // Picks by text the tools/call rows that carry no id. Silence alone is not enough for these:
    // the tool must not have been run either.
    if (r.line.find("\"method\":\"tools/call\"") != std::string::npos && r.line.find("\"id\"") == std::string::npos) {
      EXPECT_TRUE(b.reached().empty()) << "a notification ran a tool";
    }
  }
}

TEST(StdioServer, TheSessionNeedsAnInitializeWithAnId) {
  RecordingBackend b;
  // Eight lines go in and six answers come out, because the two initialize messages without a
  // usable id get none. They must not open the session either, which the refused call with id 2
  // shows.
  auto s = serve_lines({R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                        R"({"jsonrpc":"2.0","id":null,"method":"initialize"})",
                        R"({"jsonrpc":"2.0","method":"initialize"})",
                        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorn_status"}})",
                        // A ping needs no session: it is answered before one.
                        R"({"jsonrpc":"2.0","id":8,"method":"ping"})", kInit,
                        R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"abc"}})", kInit},
                       b);
  ASSERT_EQ(s.lines.size(), 6u);
  EXPECT_EQ(s.lines[0], error_line("1", -32002, "MCP session is not initialized"));
  EXPECT_EQ(s.lines[1], error_line("2", -32002, "MCP session is not initialized"));
  EXPECT_EQ(s.lines[2], R"({"id":8,"jsonrpc":"2.0","result":{}})");
  // The backend is untouched although a tools/call was sent: it was refused before any tool ran.
  EXPECT_TRUE(b.reached().empty());
  // The cursor in the request does not cause an error or shorten the list. The count has to be
  // changed whenever a tool is added or removed.
  EXPECT_EQ(json::parse(s.lines[4])["result"]["tools"].size(), 38u);
  // A second initialize in an open session is answered exactly like the first.
  EXPECT_EQ(s.lines[5], s.lines[3]);
}

TEST(StdioServer, LineEndsAndLengths) {
  const std::string list = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
  // A request padded with spaces to exactly the limit is read and answered.
  std::string exact = list;
  // The padding goes in just before the closing brace, where JSON allows white space, so the
  // request means the same and its length is list.size() plus the difference, exactly the limit.
  exact.insert(exact.size() - 1, std::string(vorn_service::mcp::kMaxRequestLine - list.size(), ' '));
  ASSERT_EQ(exact.size(), vorn_service::mcp::kMaxRequestLine);
  {
    RecordingBackend b;
    auto s = serve_bytes(kInit + "\r\n" + exact + "\n" + list, b);  // CR LF, then a last line without LF
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.lines.size(), 3u);
    EXPECT_TRUE(s.lines[1].starts_with(R"({"id":9,"jsonrpc":"2.0","result":{"tools":[)"));
    // Padded or not, with a line feed or cut off by the end of input, the same request gives the
    // same answer.
    EXPECT_EQ(s.lines[2], s.lines[1]);
  }
  {
    // One byte more (a carriage return counts) ends the server after its answer.
    RecordingBackend b;
    // The carriage return makes the line one byte longer than the limit. The valid request after
    // it must stay unanswered, hence two lines in all, and serve still reports success because
    // this is an orderly end.
    auto s = serve_bytes(kInit + "\n" + exact + "\r\n" + list + "\n", b);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[1], error_line("null", -32600, "request exceeds the 64 KiB limit"));
  }
}

TEST(StdioServer, AnOversizedAnswerIsAnErrorForTheSameId) {
  RecordingBackend b;
  // The string alone is as long as the largest response, so the JSON around it is certain to push
  // the answer over. The request after it shows that, unlike an over-long request, this does not
  // end the loop.
  b.jobs_reply = json{{"big", std::string(vorn_service::mcp::kMaxResponse, 'x')}};
  auto s = serve_lines({kInit, R"({"jsonrpc":"2.0","id":"j-1","method":"tools/call","params":{"name":"vorn_jobs"}})",
                        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"vorn_status"}})"},
                       b);
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[1], error_line(R"("j-1")", -32603, "MCP response exceeds output limit"));
  EXPECT_TRUE(s.lines[2].starts_with(R"({"id":3,)"));
}

TEST(StdioServer, AToolAnswerIsTheResultWrittenCompactly) {
  RecordingBackend b;
  b.status_reply.registry_id = "r\xff";  // not UTF-8: written with U+FFFD, never dropped
  auto s = serve_lines({kInit, R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"vorn_status"}})",
                        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vorn_nothing"}})"},
                       b);
  ASSERT_EQ(s.lines.size(), 3u);
  // The expected answer is built by calling the tool directly, on a copy of the backend with the
  // same replies. The loop may add nothing to it but the line feed.
  const json expected = vorn_service::mcp::rpc_result(
      "s", vorn_service::mcp::call_tool(json{{"name", "vorn_status"}}, RecordingBackend{b}));
  EXPECT_EQ(s.lines[1], vorn_core::json::dump_sorted(expected));
  EXPECT_NE(s.lines[1].find("r\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(json::parse(s.lines[1])["result"]["structuredContent"]["registry_id"], "r\xef\xbf\xbd");
  // An unknown tool is a normal result with isError set, not a JSON-RPC error as for an unknown
  // method.
  EXPECT_EQ(s.lines[2], R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"unknown Vorn MCP tool","type":"text"}],"isError":true}})");
}

// Each answer is written into the buffer an earlier one left: a long answer,
// then short ones, then long ones again, are each the bytes of that answer
// alone.
TEST(StdioServer, AnswersOneAfterAnotherAreEachTheirOwnBytes) {
  RecordingBackend b;
  // Each quote takes at least two bytes once escaped, so the written answer is longer than the
  // value it comes from. That exercises escaping as well as plain length.
  b.jobs_reply = json{{"big", std::string(200000, 'x')}, {"quoted", std::string(3000, '"')}};
  // Pairs of request id and tool name. The long vorn_jobs answers stand at ids 1, 4 and 6 with
  // short ones between, so bytes left over from a longer answer would show up in a shorter one.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"1", "vorn_jobs"}, {"2", "vorn_status"}, {"3", "vorn_nothing"}, {"4", "vorn_jobs"},
      {"5", "vorn_status"}, {"6", "vorn_jobs"}, {"7", "vorn_status"}};
  std::vector<std::string> lines = {kInit};
  for (const auto& [id, name] : calls)
    lines.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
                    R"("}})");
  // An answer that is not a tool's between them.
  lines.insert(lines.begin() + 4, R"({"jsonrpc":"2.0","id":9,"method":"nothing"})");
  auto s = serve_lines(lines, b);
  ASSERT_EQ(s.lines.size(), lines.size());
  // at walks the answers and k the calls. at starts at 1, past the initialize answer, and at 4
  // meets the extra request inserted there. It then skips to 5, so call "4" is compared with
  // lines[5] and the two stay in step to the end.
  std::size_t at = 1;
  for (std::size_t k = 0; k < calls.size(); ++k, ++at) {
    if (at == 4) {
      EXPECT_EQ(s.lines[at], error_line("9", -32601, "unsupported MCP method"));
      ++at;
    }
    const json result = vorn_service::mcp::call_tool(json{{"name", calls[k].second}}, RecordingBackend{b});
    // The ids were sent as bare numbers, so the text is turned back into an integer; as a string
    // it would be written in quotes.
    const json expected = vorn_service::mcp::rpc_result(std::stoi(calls[k].first), result);
    EXPECT_EQ(s.lines[at], vorn_core::json::dump_sorted(expected)) << calls[k].second;
  }
}

// ---- the program ---------------------------------------------------------------

struct Child {
  std::string out, err;
  // Stays -1 if the program could not be started, which matches none of the expected statuses.
  int status = -1;  // exit status, or 128 + signal
};

// Runs `vorn mcp --state-dir DIR` with `input` on its standard input; with
// `close_stdout` its standard output is a pipe whose reader is already gone.
Child run_mcp(const std::string& input, const std::filesystem::path& state, bool close_stdout = false) {
  // Close-on-exec keeps the pipe ends out of the child. If it inherited in[1], it would hold its
  // own input open and never see the end of it.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2 survive
  // the exec while the originals are closed by it.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The program ignores SIGPIPE itself; start it with the default so the
  // test shows it does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The signal set above has no effect without this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const std::string dir = state.string();
  const char* argv[] = {VORN_BIN, "mcp", "--state-dir", dir.c_str(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so zero means the child was started.
  const int spawned = posix_spawn(&pid, VORN_BIN, &fa, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Child c;
  if (spawned != 0) return c;
  // Done before any input is sent, so the reader is already gone when the child answers its first
  // request.
  if (close_stdout) ::close(out[0]);
  std::thread writer([&] {
    write_all_to(in[1], input);
    ::close(in[1]);
  });
  std::thread reader([&] {
    // out[0] is closed in this case, and its number may already belong to something else, so it
    // must not be read.
    if (close_stdout) return;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) c.out.append(buf, static_cast<std::size_t>(n));
  });
  // Standard error is drained here while the threads serve the other two streams, so the child
  // cannot stall on a full pipe. The loop ends when the child closes its end, which works only
  // because the parent closed its own copy of err[1] above.
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) c.err.append(buf, static_cast<std::size_t>(n));
  writer.join();
  reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGPIPE, signal 13 on Linux, would give 141, which cannot be mistaken for
  // the exit statuses 0, 1 and 2 expected below.
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Already closed above when close_stdout is set; a second close could hit a descriptor opened
  // since.
  if (!close_stdout) ::close(out[0]);
  ::close(err[0]);
  return c;
}

TEST(McpProgram, EndsWithZeroAtTheEndOfInputAndAfterAnOverLongLine) {
  vorn_test::TempDir state;
  // Input closed right after a request: the request is still answered.
  auto done = run_mcp(kInit + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorn_status"}})",
                      state.path());
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
  // With no daemon for this empty state directory the tool reports a failure inside its result,
  // and the program itself still ends with 0 and a silent standard error.
  EXPECT_NE(done.out.find(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"native Vorn daemon request failed")"),
            std::string::npos)
      << done.out;

  // 70000 bytes exceed the 65536 allowed. No line feed is needed to notice it, and no initialize
  // either: the length is refused before the session matters.
  auto over = run_mcp(std::string(70000, 'x'), state.path());
  EXPECT_EQ(over.status, 0);
  EXPECT_EQ(over.out, error_line("null", -32600, "request exceeds the 64 KiB limit") + "\n");
  EXPECT_EQ(over.err, "");
  // No daemon was started and nothing was created for one.
  EXPECT_FALSE(std::filesystem::exists(state.path() / "registry.sqlite3"));
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

TEST(McpProgram, AClosedStandardOutputIsAnErrorOfTheVerbNotASignal) {
  vorn_test::TempDir state;
  auto c = run_mcp(kInit + "\n", state.path(), true);
  // Status 1 shows that the failed write was reported as an error; death by the signal would have
  // given 128 plus its number.
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(c.err.starts_with("vorn mcp: ")) << c.err;
  EXPECT_TRUE(c.err.ends_with("\n"));
  // The first line feed is also the last character, so the message is exactly one line.
  EXPECT_EQ(c.err.find('\n'), c.err.size() - 1);
}

TEST(McpProgram, UsageErrors) {
  // An option without its value, a shortened option name, and surplus words after or instead of
  // the option are all refused.
  for (const std::string args : {"mcp --state-dir", "mcp --state", "mcp --state-dir a b", "mcp x"}) {
    std::string out;
    // Both streams are captured together, so the usage text is found on either. The empty input
    // means that a command accepted by mistake would end at once instead of waiting for requests.
    const int status = vorn_test::shell(std::string(VORN_BIN) + " " + args + " </dev/null 2>&1", &out);
    EXPECT_EQ(status, 2) << args;
    EXPECT_NE(out.find("usage"), std::string::npos) << args;
  }
}

}  // namespace
