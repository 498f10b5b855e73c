#include "vorn_service/mcp/server.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "hosket_api/async_engine.hpp"
#include "vorn_core/json_writer.hpp"
#include "vorn_service/ci/json.hpp"
#include "vorn_service/mcp/call.hpp"
#include "vorn_service/mcp/schemas.hpp"

namespace vorn_service::mcp {

namespace {

namespace cj = vorn_service::ci::json;
using nlohmann::json;

constexpr std::int32_t kParseError = -32700;
constexpr std::int32_t kInvalidRequest = -32600;
constexpr std::int32_t kMethodNotFound = -32601;
constexpr std::int32_t kNotInitialized = -32002;
constexpr std::int32_t kInternalError = -32603;

// One request as read: `id` absent also when the line gave null.
struct RpcRequest {
  std::string jsonrpc;
  std::optional<json> id;
  std::string method;
  std::optional<json> params;
};

// A member given twice anywhere makes the line unreadable: the generic value
// would silently keep the last one, and two readers of one line must never
// see different values.
bool has_duplicate_member(const cj::Value& v) {
  if (v.kind == cj::Kind::Array) {
    for (const auto& item : v.items)
      if (has_duplicate_member(item)) return true;
  } else if (v.kind == cj::Kind::Object) {
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      for (std::size_t k = 0; k < i; ++k)
        if (v.members[k].key == v.members[i].key) return true;
      if (has_duplicate_member(v.members[i].value)) return true;
    }
  }
  return false;
}

std::optional<json> present(const cj::Value& v) {
  if (v.is_null()) return std::nullopt;
  return cj::to_generic(v);
}

// Why a line is not a request: it is not readable JSON-RPC at all, or it is
// readable JSON that is no request, such as a batch (an array this server
// does not take, since the protocol it speaks has none).
enum class Unreadable { Payload, Request };

// The line as a request, or why it is none.
std::expected<RpcRequest, Unreadable> read_request(std::string_view line) {
  auto parsed = cj::parse(line);
  if (!parsed || has_duplicate_member(*parsed)) return std::unexpected(Unreadable::Payload);
  const cj::Value& v = *parsed;
  RpcRequest out;
  if (v.kind == cj::Kind::Object) {
    const cj::Value* jsonrpc = nullptr;
    const cj::Value* method = nullptr;
    for (const auto& m : v.members) {
      if (m.key == "jsonrpc") jsonrpc = &m.value;
      else if (m.key == "method") method = &m.value;
      else if (m.key == "id") out.id = present(m.value);
      else if (m.key == "params") out.params = cj::to_generic(m.value);
    }
    if (!jsonrpc || !method || jsonrpc->kind != cj::Kind::String || method->kind != cj::Kind::String)
      return std::unexpected(Unreadable::Payload);
    out.jsonrpc = jsonrpc->text;
    out.method = method->text;
    return out;
  }
  // The positional form: jsonrpc, id, method and optionally params. Every
  // other array (a batch, whose first element is an object, or one of
  // another length) is well-formed JSON but no request.
  if (v.kind == cj::Kind::Array) {
    if (v.items.size() != 3 && v.items.size() != 4) return std::unexpected(Unreadable::Request);
    if (v.items[0].kind != cj::Kind::String || v.items[2].kind != cj::Kind::String)
      return std::unexpected(Unreadable::Request);
    out.jsonrpc = v.items[0].text;
    out.id = present(v.items[1]);
    out.method = v.items[2].text;
    if (v.items.size() == 4) out.params = cj::to_generic(v.items[3]);
    return out;
  }
  return std::unexpected(Unreadable::Payload);
}

Error io_error(int err) { return Error::io(vorn_base::IoError::from_errno(err)); }

// Waits until the descriptor is ready, for one that was left non-blocking.
void wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// A write to a closed pipe raises SIGPIPE on the writing thread, which would
// end a process that has not ignored it (a host embedding this library may
// not have). The signal is blocked on this thread for the write, and the one
// it raised is taken back, so the failure is the EPIPE error alone.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalBlocked() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool blocked_ = false;
  bool was_pending_ = false;
  bool raised_ = false;
};

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  PipeSignalBlocked guard;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT);
        continue;
      }
      if (err == EPIPE) guard.raised();
      return std::unexpected(io_error(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Standard input, read through one buffer, a line at a time.
class LineReader {
 public:
  // With `stop`, waiting for input asks it about every kStopCheckPeriod;
  // once it says yes the input counts as ended.
  LineReader(int fd, const std::function<bool()>& stop) : fd_(fd), stop_(stop) {}

  enum class Got { Line, End, OverLong };

  // The next line without its line feed (and without one carriage return
  // before it), the end of input, or an over-long line; an error when
  // reading fails.
  std::expected<Got, Error> next(std::string& line) {
    line.clear();
    for (;;) {
      if (at_ == filled_) {
        if (ended_) return line.empty() ? Got::End : Got::Line;
        auto more = fill();
        if (!more) return std::unexpected(std::move(more.error()));
        continue;
      }
      const char c = buffer_[at_++];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::Line;
      }
      if (line.size() == kMaxRequestLine) return Got::OverLong;
      line.push_back(c);
    }
  }

 private:
  // Waits until input is there (true) or `stop` says yes (false).
  bool input_or_stop() {
    const int period = static_cast<int>(hosket_api::async_engine::kStopCheckPeriod.count());
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, period);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the read reports what is wrong
      if (stop_()) return false;
    }
  }

  std::expected<void, Error> fill() {
    for (;;) {
      if (stop_ && !input_or_stop()) {
        ended_ = true;
        return {};
      }
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n > 0) {
        at_ = 0;
        filled_ = static_cast<std::size_t>(n);
        return {};
      }
      if (n == 0) {
        ended_ = true;
        return {};
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        wait_ready(fd_, POLLIN);
        continue;
      }
      return std::unexpected(io_error(err));
    }
  }

  int fd_;
  const std::function<bool()>& stop_;
  char buffer_[kInputBuffer];
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
};

// One answer's compact text, before the bound on its size, and the id that
// the bound's error then carries.
struct Answer {
  std::string text;
  json id;
};

json id_of(const json& response) {
  const auto id = response.find("id");
  return id != response.end() ? *id : json(nullptr);
}

Answer encoded(const json& response) { return Answer{vorn_core::json::dump_sorted(response), id_of(response)}; }

// The answer to a tool call: its result is written from the tool's text as
// it stands, so a reply that comes as text (every CI tool's) is neither read
// back nor written again, and is copied in as its own structured content.
// Members in key order, as dump_sorted writes every answer. It is written
// into `room`, the buffer of an earlier answer, whose memory is then used
// again rather than a new buffer's being taken from the system each time.
Answer tool_answer(json id, const ToolResult& result, std::string room) {
  const std::string id_text = vorn_core::json::dump_sorted(id);
  std::string& text = room;
  text.clear();
  // The whole line in one buffer, its line feed included.
  text.reserve(id_text.size() + result_text_room(result) + 48);
  text += R"({"id":)";
  text += id_text;
  text += R"(,"jsonrpc":"2.0","result":)";
  append_result_text(text, result);
  text += '}';
  return Answer{std::move(text), std::move(id)};
}

// The answer to one line, or nothing for a line that gets none.
std::optional<Answer> answer(std::string_view line, bool& initialized, const backend::Backend& backend,
                             std::string& room) {
  if (line.empty()) return std::nullopt;
  auto request = read_request(line);
  if (!request) {
    if (request.error() == Unreadable::Request)
      return encoded(rpc_error(nullptr, kInvalidRequest, "invalid JSON-RPC request"));
    return encoded(rpc_error(nullptr, kParseError, "invalid JSON-RPC payload"));
  }
  const json id = request->id ? *request->id : json(nullptr);
  if (request->jsonrpc != "2.0" || id.is_boolean() || id.is_array() || id.is_object()) {
    if (!request->id) return std::nullopt;
    return encoded(rpc_error(id, kInvalidRequest, "invalid JSON-RPC request"));
  }
  // A notification: nothing is done, whatever its method.
  if (!request->id) return std::nullopt;
  const std::string& method = request->method;
  if (method == "notifications/initialized") return std::nullopt;
  // Either side may ask at any time, before initialisation too, whether the
  // other still answers; the answer is an empty result, at once.
  if (method == "ping") return encoded(rpc_result(id, json::object()));
  if (method == "initialize") {
    initialized = true;
    return encoded(rpc_result(id, initialize_result()));
  }
  if (method == "tools/list" || method == "tools/call") {
    if (!initialized) return encoded(rpc_error(id, kNotInitialized, "MCP session is not initialized"));
    if (method == "tools/list") return encoded(rpc_result(id, schemas::tools_list()));
    return tool_answer(id, run_tool(std::move(request->params), backend), std::move(room));
  }
  return encoded(rpc_error(id, kMethodNotFound, "unsupported MCP method"));
}

}  // namespace

json rpc_result(json id, json result) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["result"] = std::move(result);
  return out;
}

json rpc_error(json id, std::int32_t code, std::string_view message) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["error"] = json{{"code", code}, {"message", message}};
  return out;
}

json initialize_result() {
  json out = json::object();
  out["protocolVersion"] = kProtocolVersion;
  out["capabilities"] = json{{"tools", json{{"listChanged", false}}}};
  out["serverInfo"] = json{{"name", "vorn"}, {"version", kServerVersion}};
  out["instructions"] =
      "Vorn exposes read-only native daemon diagnostics and bounded job control. It does not execute shell "
      "commands through MCP.";
  return out;
}

namespace {

// The bounded line of an encoded answer: the -32603 error for the answer's
// own id in place of one over the limit.
std::expected<void, Error> write_encoded(int output_fd, std::string& text, const json& id) {
  if (text.size() > kMaxResponse)
    text = vorn_core::json::dump_sorted(rpc_error(id, kInternalError, "MCP response exceeds output limit"));
  text.push_back('\n');
  return write_all(output_fd, text);
}

}  // namespace

std::expected<void, Error> write_response(int output_fd, const json& response) {
  // The writer replaces bytes that are not UTF-8 and never fails, so no
  // answer is lost to its encoding.
  std::string text = vorn_core::json::dump_sorted(response);
  return write_encoded(output_fd, text, id_of(response));
}

std::expected<void, Error> serve(int input_fd, int output_fd, const backend::Backend& backend,
                                 const std::function<bool()>& stop) {
  LineReader reader(input_fd, stop);
  bool initialized = false;
  std::string line;
  // The buffer of the largest answer yet, kept for the next tool's answer
  // (one no larger than a few bounded answers).
  std::string room;
  for (;;) {
    auto got = reader.next(line);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == LineReader::Got::End) return {};
    if (*got == LineReader::Got::OverLong)
      return write_response(output_fd, rpc_error(nullptr, kInvalidRequest, "request exceeds the 64 KiB limit"));
    if (auto response = answer(line, initialized, backend, room)) {
      auto wrote = write_encoded(output_fd, response->text, response->id);
      if (!wrote) return wrote;
      if (response->text.capacity() > room.capacity() && response->text.capacity() <= 4 * kMaxResponse)
        room = std::move(response->text);
    }
  }
}

std::expected<void, Error> serve_stdio(std::filesystem::path state_dir) { return serve_stdio(std::move(state_dir), {}); }

std::expected<void, Error> serve_stdio(std::filesystem::path state_dir, std::function<bool()> stop) {
  auto runtime =
      hosket_api::async_engine::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
  if (!runtime) return std::unexpected(Error::io(std::move(runtime.error())));
  // Dropped before the runtime it borrows.
  const backend::DaemonBackend backend(std::move(state_dir), *runtime, stop);
  return serve(STDIN_FILENO, STDOUT_FILENO, backend, stop);
}

}  // namespace vorn_service::mcp
