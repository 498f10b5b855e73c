#include "vorn_service/docker_proxy.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_engine/docker_api.hpp"
#include "vorn_service/docker_proxy_body.hpp"
#include "vorn_service/docker_proxy_build.hpp"
#include "vorn_service/docker_proxy_routes.hpp"
#include "vorn_service/docker_proxy_scope.hpp"
#include "vorn_service/job_support.hpp"
#include "vorn_service/secret_store.hpp"
#include "vorn_base/text.hpp"

namespace vorn_service::docker_proxy {

namespace {

using json = nlohmann::json;
using vorn_base::IoErrorKind;

// An engine's response head is read within its own, larger bound: the
// engine, not the job, writes it.
constexpr std::size_t kMaxResponseHeadBytes = 1048576;

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Connection {
  int job = -1;
  int engine = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

std::uint64_t now_ms() { return runners::wall_clock_ms(); }

std::string message_body(std::string message) {
  return json{{"message", std::move(message)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A request the proxy answers itself with the 500 JSON reply: the error of
// kind permission-denied whose message is the reply's body.
IoError refusal(std::string message) { return IoError::custom(IoErrorKind::PermissionDenied, message_body(std::move(message))); }

// A request whose framing the proxy cannot read as one message, answered
// with 400: the error of kind invalid-input, without an operating-system
// code, whose message is the reply's body.
IoError bad_framing(std::string message) {
  return IoError::custom(IoErrorKind::InvalidInput, message_body(std::move(message)));
}
bool is_bad_framing(const IoError& e) { return e.kind == IoErrorKind::InvalidInput && !e.os_code; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool asks_upgrade(const Head& head) {
  for (const auto& [n, v] : head.headers)
    if (ascii_iequal(n, "upgrade")) return true;
  const auto c = head.header("connection");
  return c && vorn_base::ascii_lower(*c).find("upgrade") != std::string::npos;
}

std::size_t header_count(const Head& head, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(head.headers.begin(), head.headers.end(), [&](const auto& h) { return ascii_iequal(h.first, name); }));
}

// A header name as HTTP has it: one or more token characters.
bool token(std::string_view name) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecial.find(c) != std::string_view::npos;
  });
}

// Why a head is not relayed as framed: the engine reads a message's framing
// another way for an older HTTP version, for a request that gives both a
// Transfer-Encoding and a Content-Length or two Content-Lengths, for a
// coding other than chunked, and for header lines that are not plain
// name-value pairs, so a second request could ride inside the first one.
std::optional<std::string> framing_refusal(const Head& head) {
  if (head.version != "HTTP/1.1") return "only HTTP/1.1 requests are served";
  for (const auto& [name, value] : head.headers) {
    if (!token(name)) return fmt::format("header name {} is not a token", vorn_base::lossy_utf8(name.substr(0, 40)));
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }))
      return fmt::format("header {} holds a control character", name);
  }
  if (auto length = head.content_length(); !length) return length.error().message;
  const std::size_t codings = header_count(head, "transfer-encoding");
  if (codings == 0) return std::nullopt;
  if (header_count(head, "content-length") > 0) return "Transfer-Encoding and Content-Length together are not served";
  if (codings > 1 || !ascii_iequal(*head.header("transfer-encoding"), "chunked"))
    return "only the chunked Transfer-Encoding is served";
  return std::nullopt;
}

// What the response side must know of each thing it answers, in the order
// the requests came: an engine response (with whether it answers a HEAD,
// and whether the engine may switch the connection to raw streams), or a
// reply of the proxy's own, after which the connection closes when `close`.
struct Pending {
  enum class Kind { Engine, Reply, End };
  Kind kind = Kind::End;
  bool head = false;
  bool hijack = false;
  std::string reply;
  bool close = true;
};

// What became of the last hijacking request: still waiting for the engine's
// answer, answered without a switch, switched to raw streams, or the
// response side has ended.
enum class Verdict { Waiting, Framed, Switched, Ended };

// The two sides of one connection meet here. `wake` (an eventfd) is
// signalled with every push, so that the response side can wait for the
// next request and for the engine at once.
struct Exchange {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Pending> queue;
  Verdict verdict = Verdict::Framed;
  bool response_ended = false;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Exchange() { close_fd(wake); }

  // False when the response side has ended and nobody will answer.
  bool push(Pending p) {
    {
      std::lock_guard lock(m);
      if (response_ended) return false;
      queue.push_back(std::move(p));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    return true;
  }
  std::optional<Pending> try_pop() {
    std::lock_guard lock(m);
    if (queue.empty()) return std::nullopt;
    Pending p = std::move(queue.front());
    queue.pop_front();
    return p;
  }
  void drain_wake() {
    std::uint64_t n = 0;
    (void)!::read(wake, &n, sizeof n);
  }
  void decide(Verdict v) {
    std::lock_guard lock(m);
    verdict = v;
    cv.notify_all();
  }
  Verdict wait_decided() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return verdict != Verdict::Waiting || response_ended; });
    return verdict == Verdict::Waiting ? Verdict::Ended : verdict;
  }
  void ended() {
    std::lock_guard lock(m);
    response_ended = true;
    if (verdict == Verdict::Waiting) verdict = Verdict::Ended;
    cv.notify_all();
  }
};

// The context of one connection's request side.
struct RequestSide {
  BufferedReader& in;
  int engine;
  const ProxySettings& settings;
  VolumeRecord& volumes;
  Exchange& exchange;
  MemoryBudget& budget;  // the job's share of the daemon's body budget
  // The status of the proxy's answer to a request it cannot read or hold,
  // when not 400.
  std::string_view answer_status = {};
};

// A request the proxy refuses; also a line in the job's log.
IoError refuse_request(const ProxySettings& settings, std::string_view why) {
  const std::string text = vorn_base::lossy_utf8(why);
  note(settings.note_sink, fmt::format("[vorn] docker proxy refused a request: {}", text));
  return refusal(fmt::format("vorn docker proxy refused the request: {}", text));
}
IoError refuse_framing(const ProxySettings& settings, std::string_view why) {
  const std::string text = vorn_base::lossy_utf8(why);
  note(settings.note_sink, fmt::format("[vorn] docker proxy refused a request: {}", text));
  return bad_framing(fmt::format("vorn docker proxy refused the request: {}", text));
}
// A request the proxy cannot read as framed or cannot hold: answered with
// 400, 413 (a body beyond its bound), 431 (a head beyond its bound) or 503
// (the body budget is spent), and a line in the job's log, before the
// connection closes. The stream's own errors pass unchanged: nobody is
// there to answer.
IoError unreadable(RequestSide& side, IoError e, bool in_head, bool busy = false) {
  if (!busy && !is_framing_error(e)) return e;
  side.answer_status = busy                                      ? "503 Service Unavailable"
                       : e.kind != IoErrorKind::FileTooLarge     ? "400 Bad Request"
                       : in_head                                 ? "431 Request Header Fields Too Large"
                                                                 : "413 Content Too Large";
  return refuse_framing(side.settings, busy ? std::string(kBusyText) : e.message);
}

IoError refuse_create(const ProxySettings& settings, std::string_view kind, std::string_view why) {
  const std::string text = vorn_base::lossy_utf8(why);
  note(settings.note_sink, fmt::format("[vorn] docker proxy refused a {} create: {}", kind, text));
  return refusal(fmt::format("vorn docker proxy refused the {} create: {}", kind, text));
}

// The whole body of a request, within the create body limit.
std::expected<std::string, IoError> collect(BufferedReader& in, const Head& head) {
  if (head.chunked()) {
    std::string body;
    ChunkSink sink(body);
    if (auto r = read_chunked(in, sink); !r) return std::unexpected(r.error());
    return body;
  }
  auto n = head.content_length();
  if (!n) return std::unexpected(n.error());
  return collect_body(in, *n);
}

// Reads a streamed body and drops it, so that the connection stays in step
// when the proxy answers the request itself; a body past `limit` is not
// read (or read no further).
class DropSink final : public ChunkWrite {
 public:
  explicit DropSink(std::uint64_t limit) : left_(limit) {}
  [[nodiscard]] std::expected<void, IoError> data(std::string_view bytes) override {
    if (bytes.size() > left_) return std::unexpected(oversize_error("request body too large to skip"));
    left_ -= bytes.size();
    return {};
  }
  [[nodiscard]] std::expected<void, IoError> framing(std::string_view) override { return {}; }

 private:
  std::uint64_t left_;
};
std::expected<void, IoError> drop_body(BufferedReader& in, const Head& head,
                                       std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
  if (head.chunked()) {
    DropSink sink(limit);
    return read_chunked(in, sink);
  }
  auto n = head.content_length();
  if (!n) return std::unexpected(n.error());
  if (*n > limit) return std::unexpected(oversize_error("request body too large to skip"));
  std::string piece(kCopyPieceBytes, '\0');
  for (std::uint64_t left = *n; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPieceBytes));
    auto got = in.read_some(piece.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(framing_error("request body ended early"));
    left -= *got;
  }
  return {};
}

// After a request that held a large body, once its buffers are freed, the
// allocator gives its free pages back to the system: every connection's
// thread may allocate from its own arena, and each arena would otherwise
// keep the most it ever held, so the daemon's resident memory would grow
// with the number of connections that once read a large body rather than
// stay within the body budget.
inline constexpr std::size_t kReturnMemoryAfterBytes = 1u << 20;
struct ReturnMemory {
  const BudgetHold& hold;
  explicit ReturnMemory(const BudgetHold& h) : hold(h) {}
  ReturnMemory(const ReturnMemory&) = delete;
  ReturnMemory& operator=(const ReturnMemory&) = delete;
  ~ReturnMemory() {
    if (hold.peak() >= kReturnMemoryAfterBytes) ::malloc_trim(0);
  }
};

// Whether the client asks for the connection to close after this request.
bool asks_close(const Head& head) {
  for (const auto& [n, v] : head.headers) {
    if (!ascii_iequal(n, "connection")) continue;
    for (std::string_view rest = v; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (ascii_iequal(vorn_base::trim_white_space(rest.substr(0, comma)), "close")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

bool carries_body(const Head& head) {
  if (head.chunked()) return true;
  const auto n = head.content_length();
  return !n || *n > 0;
}

// The engine's "not found" for a name it does not know, as the engine words it.
std::string not_found_text(ObjectKind kind, std::string_view name) {
  const std::string shown = vorn_base::lossy_utf8(name);
  switch (kind) {
    case ObjectKind::Container: return fmt::format("No such container: {}", shown);
    case ObjectKind::Exec: return fmt::format("No such exec instance: {}", shown);
    case ObjectKind::Volume: return fmt::format("get {}: no such volume", shown);
    case ObjectKind::Network: return fmt::format("network {} not found", shown);
    case ObjectKind::Image: return fmt::format("No such image: {}", shown);
  }
  return "not found";
}

std::string not_found_reply(ObjectKind kind, std::string_view name) {
  const std::string body = message_body(not_found_text(kind, name));
  return fmt::format("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

// What the engine receives for one request, or the proxy's own answer.
struct Outgoing {
  std::string target;
  std::optional<std::string> json_body;  // a body read whole, checked and written again
  std::optional<std::string> reply;      // answered by the proxy: an object the engine does not know
};

// A refusal, or the proxy's own "not found", for what a request names.
struct Verdicts {
  const ProxySettings& settings;
  std::string_view create_kind;  // for a create's refusals
  IoError refuse(std::string_view why) const {
    return create_kind.empty() ? refuse_request(settings, why) : refuse_create(settings, create_kind, why);
  }
};

// Labels of the daemon's prefix on an image that are not the run's own
// keys: a container of the image would carry them too.
std::optional<std::string> image_owner_label(const json& labels, const ProxySettings& settings,
                                             std::string_view image) {
  if (!labels.is_object()) return std::nullopt;
  for (const auto& [key, value] : labels.items())
    if (key.starts_with(kOwnerLabelPrefix) && !settings.labels.contains(key))
      return fmt::format("image {} carries the ownership label {}", shown(image), key);
  return std::nullopt;
}

// The run's name for a tag the job gives; a name that reads as an id
// prefix is refused.
std::expected<std::string, IoError> run_tag(const Verdicts& v, std::string_view tag) {
  const std::string repo = image_repository(tag);
  const std::size_t slash = repo.rfind('/');
  if (id_like(slash == std::string::npos ? repo : repo.substr(slash + 1)))
    return std::unexpected(
        v.refuse(fmt::format("image name {} reads as an image id prefix, which the engine would match to another "
                             "image",
                             shown(tag))));
  return run_image_name(v.settings, tag);
}

// A tag that the request would point elsewhere must be free or the run's.
std::expected<void, IoError> check_tag(const Verdicts& v, std::string_view tag) {
  auto found = resolve(v.settings, ObjectKind::Image, tag);
  if (!found) return std::unexpected(v.refuse(fmt::format("could not check image {} ({})", shown(tag), found.error().message)));
  if (found->ownership == Ownership::Foreign)
    return std::unexpected(v.refuse(fmt::format("tag {} names an image that is not this run's", shown(tag))));
  return {};
}

// Resolves what a checked body names and makes the body name each object
// by its id.
std::expected<void, IoError> bind_references(RequestSide& side, const Verdicts& v, BodySchema schema, json& doc) {
  // Endpoint keys named by id, once every pointer into them has been used.
  std::vector<std::pair<std::string, std::string>> endpoint_ids;
  for (const BodyReference& ref : body_references(schema, doc)) {
    if (ref.kind == ObjectKind::Volume && side.volumes.gave(ref.name)) continue;
    if (ref.kind == ObjectKind::Volume && ref.name.starts_with(kCacheVolumePrefix))
      return std::unexpected(v.refuse(fmt::format("volume {} is one of the daemon's caches, which a job gets only by "
                                                  "its lease",
                                                  shown(ref.name))));
    auto found = resolve_reference(side.settings, ref.kind, ref.name);
    if (found && found->ownership == Ownership::Absent && ref.kind == ObjectKind::Volume &&
        schema == BodySchema::ContainerCreate) {
      // A volume the container's mount would make: the run's, with its
      // labels. Whoever made the name first owns it, so it is looked up again.
      if (auto made = create_run_volume(side.settings, ref.name); !made)
        return std::unexpected(v.refuse(fmt::format("could not make volume {} ({})", shown(ref.name), made.error().message)));
      found = resolve(side.settings, ref.kind, ref.name);
    }
    if (!found)
      return std::unexpected(
          v.refuse(fmt::format("could not check what it names ({})", found.error().message)));
    if (ref.kind == ObjectKind::Image) {
      // An image the engine lacks is the engine's to report (and the
      // client's to pull).
      if (found->ownership == Ownership::Absent) continue;
      if (auto owned = image_owner_label(found->labels, side.settings, ref.name))
        return std::unexpected(v.refuse(*owned));
      // The image checked is the image the container gets.
      if (!ref.where.empty()) doc[ref.where] = found->id;
      continue;
    }
    if (found->ownership != Ownership::InRun) {
      if (ref.kind == ObjectKind::Container)
        return std::unexpected(v.refuse(fmt::format("{} {} is not this run's container", ref.what, shown(ref.name))));
      return std::unexpected(
          v.refuse(fmt::format("{} {} is not this run's", object_kind_word(ref.kind), shown(ref.name))));
    }
    if (!ref.where.empty()) doc[ref.where] = ref.prefix + found->id + ref.suffix;
    if (ref.kind == ObjectKind::Network && ref.what == "EndpointsConfig") endpoint_ids.emplace_back(ref.name, found->id);
  }
  // The engine keys a container's endpoints by the network's name once it
  // has found the network: given the id, it finds exactly the one checked.
  if (!endpoint_ids.empty()) {
    json& endpoints = doc["NetworkingConfig"]["EndpointsConfig"];
    for (const auto& [name, id] : endpoint_ids) {
      if (name == id || !endpoints.contains(name)) continue;
      json endpoint = std::move(endpoints[name]);
      endpoints.erase(name);
      endpoints[id] = std::move(endpoint);
    }
  }
  return {};
}

std::expected<json, IoError> read_json(const Verdicts& v, const std::string& body, BodySchema schema,
                                       const ProxySettings& settings) {
  auto doc = parse_body(body);
  if (!doc) return std::unexpected(v.refuse(doc.error()));
  if (auto refused = check_body(schema, *doc, Ceilings{settings.nano_cpus, settings.memory_limit}))
    return std::unexpected(v.refuse(*refused));
  return std::move(*doc);
}

std::string dump(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

// The object a path names, resolved: its id for the request, the proxy's
// own "not found", or a refusal.
std::expected<std::optional<std::string>, IoError> bind_path_object(RequestSide& side, RouteMatch& m, Outgoing& out) {
  if (!m.object) return std::optional<std::string>();
  const ProxySettings& settings = side.settings;
  const Handling handling = m.route->handling;
  PathObject& object = m.object.value();
  // Any image may be read (it is the run's to run, not to change); only the
  // run's own may get a tag.
  if (object.kind == ObjectKind::Image && handling != Handling::ImageTag) {
    // A tag the job gave carries the run's suffix: the job's name for it
    // reaches the run's image.
    const std::string own = run_image_name(settings, object.name);
    if (own == object.name) return std::optional<std::string>();
    auto found = resolve(settings, ObjectKind::Image, own);
    if (found && found->ownership == Ownership::InRun) return std::optional<std::string>(found->id);
    return std::optional<std::string>();
  }
  std::string name = object.name;
  if (object.kind == ObjectKind::Volume) name = side.volumes.given_for(name);
  if (object.kind == ObjectKind::Volume && name.starts_with(kCacheVolumePrefix) && !side.volumes.gave(name))
    return std::unexpected(refuse_request(
        settings, fmt::format("volume {} is one of the daemon's caches, which a job gets only by its lease", shown(name))));
  auto found = resolve_reference(settings, object.kind, name);
  if (!found)
    return std::unexpected(refuse_request(
        settings, fmt::format("could not check {} {} ({})", object_kind_word(object.kind), shown(name), found.error().message)));
  if (found->ownership == Ownership::Absent) {
    out.reply = not_found_reply(object.kind, object.name);
    return std::optional<std::string>();
  }
  // A cache the job leased may be looked at, never removed.
  const bool leased = object.kind == ObjectKind::Volume && handling != Handling::VolumeRemove && side.volumes.gave(name);
  if (found->ownership != Ownership::InRun && !leased)
    return std::unexpected(refuse_request(
        settings, fmt::format("{} {} is not this run's", object_kind_word(object.kind), shown(object.name))));
  return std::optional<std::string>(found->id);
}

std::expected<void, IoError> narrow(const ProxySettings& settings, RouteMatch& m) {
  const std::string run_label = std::string(runners::kRunLabel) + "=" + settings.run_id;
  auto filters = narrow_filters(m.param("filters"), run_label);
  if (!filters) return std::unexpected(refuse_request(settings, fmt::format("{}: {}", m.describe(), filters.error())));
  m.set_param("filters", std::move(*filters));
  return {};
}

// A created container's name gets the run's suffix.
void suffix_name(const ProxySettings& settings, RouteMatch& m) {
  if (settings.name_suffix.empty()) return;
  const std::string tail = "-" + settings.name_suffix;
  for (auto& [k, v] : m.query)
    if (k == "name" && !v.empty() && !v.ends_with(tail)) v += tail;
}

// A pull moves the tag it names to what the registry has: the tag must be
// free or the run's. A pull by digest moves no tag; one of every tag of a
// repository would move tags nobody named.
std::expected<void, IoError> check_pull(const Verdicts& v, const RouteMatch& m) {
  const std::string from(m.param("fromImage").value_or(""));
  const std::string tag(m.param("tag").value_or(""));
  if (from.find('@') != std::string::npos || tag.starts_with("sha256:")) return {};
  std::string ref = from;
  if (!tag.empty()) ref = image_repository(from) + ":" + tag;
  else if (ref.size() == image_repository(from).size())
    return std::unexpected(v.refuse("a pull of every tag of a repository is not allowed; name the tag"));
  auto found = resolve(v.settings, ObjectKind::Image, ref);
  if (!found)
    return std::unexpected(v.refuse(fmt::format("could not check image {} ({})", shown(ref), found.error().message)));
  if (found->ownership == Ownership::Foreign)
    return std::unexpected(v.refuse(fmt::format("image {} is here already and is not this run's: a pull would move "
                                                "its tag",
                                                shown(ref))));
  return {};
}

// The name a created network or volume gets: the run's, never one that
// reads as an id prefix or names one of the daemon's caches.
std::expected<void, IoError> own_name(RequestSide& side, const Verdicts& v, Handling h, json& doc) {
  if (!doc.is_object()) return {};
  const auto name = doc.find("Name");
  if (name == doc.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return {};
  const std::string given = name->get<std::string>();
  if (id_like(given))
    return std::unexpected(v.refuse(fmt::format("name {} reads as an id prefix, which the engine would match to "
                                                "another object",
                                                shown(given))));
  if (h == Handling::VolumeCreate) {
    if (given.starts_with(kCacheVolumePrefix) && !side.volumes.gave(given))
      return std::unexpected(
          v.refuse(fmt::format("volume {} is one of the daemon's caches, which a job gets only by its lease", shown(given))));
    return {};  // the job's volume policy names it
  }
  *name = run_name(v.settings, given);
  // A second network of the same name would make the name ambiguous.
  doc["CheckDuplicate"] = true;
  return {};
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

// Creates the container on a connection of the proxy's own and records its
// id; the engine's answer, as the proxy's reply to the job.
std::expected<std::string, IoError> create_container(const Verdicts& v, const std::string& target, const json& doc) {
  // The record of what the job made is bounded, as everything it keeps is.
  if (v.settings.created && v.settings.created->full())
    return std::unexpected(v.refuse(fmt::format("the job has created {} containers, as many as one job may",
                                                CreatedContainers::kMaxCreated)));
  const vorn_engine::DockerApi api(v.settings.upstream.string());
  auto got = api.request("POST", target, doc);
  if (!got) return std::unexpected(v.refuse(fmt::format("could not reach the engine ({})", got.error().message)));
  if (got->status == 201 && v.settings.created) {
    auto answer = got->json();
    const std::string made = answer && answer->is_object() && answer->contains("Id") && (*answer)["Id"].is_string()
                                 ? (*answer)["Id"].get<std::string>()
                                 : std::string();
    if (!made.empty()) v.settings.created->add(made);
  }
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", got->status,
                     reason_phrase(got->status), got->body.size(), got->body);
}

// A start within the bound on the job's containers running at once.
std::expected<void, IoError> check_running(const Verdicts& v, std::string_view starting) {
  if (!v.settings.created) return {};
  const vorn_engine::DockerApi api(v.settings.upstream.string());
  const std::string filters =
      json{{"label", json::array({std::string(runners::kRunLabel) + "=" + v.settings.run_id})}}.dump();
  auto got = api.get_json("/containers/json?filters=" + vorn_engine::docker_api::encode(filters));
  if (!got) return std::unexpected(v.refuse(fmt::format("could not count the job's containers ({})", got.error().message)));
  std::size_t running = 0;
  if (got->is_array())
    for (const auto& c : *got) {
      const std::string id = c.is_object() && c.contains("Id") && c["Id"].is_string() ? c["Id"].get<std::string>() : "";
      if (!id.empty() && id != starting && v.settings.created->contains(id)) ++running;
    }
  if (running >= kMaxRunningContainers)
    return std::unexpected(v.refuse(fmt::format("the job runs {} containers already, as many as a job may run at once",
                                                running)));
  return {};
}

// What the engine receives for the request (or the proxy's answer), by the
// route's handling. The body of a Json route is given whole.
std::expected<Outgoing, IoError> prepare(RequestSide& side, RouteMatch& m, const std::string& body) {
  const ProxySettings& settings = side.settings;
  const Ceilings ceilings{settings.nano_cpus, settings.memory_limit};
  Outgoing out;
  auto id = bind_path_object(side, m, out);
  if (!id) return std::unexpected(id.error());
  if (out.reply) return out;
  const Verdicts request{settings, ""};

  switch (m.route->handling) {
    case Handling::Relay:
      // A restart starts a container that has stopped.
      if (m.route->pattern == "/containers/{container}/restart")
        if (auto r = check_running(request, id->value_or("")); !r) return std::unexpected(r.error());
      break;
    case Handling::VolumeRemove:
    case Handling::Refused: break;
    case Handling::ImagePull:
      if (auto r = check_pull(request, m); !r) return std::unexpected(r.error());
      break;
    case Handling::Events:
    case Handling::ContainerList:
    case Handling::VolumeList:
    case Handling::NetworkList:
    case Handling::Prune:
      if (auto r = narrow(settings, m); !r) return std::unexpected(r.error());
      break;
    case Handling::ImageTag: {
      const std::string repo(m.param("repo").value_or(""));
      if (!repo.empty()) {
        auto own = run_tag(request, repo);
        if (!own) return std::unexpected(own.error());
        m.set_param("repo", *own);
        const std::string tag(m.param("tag").value_or(""));
        if (auto r = check_tag(request, *own + ":" + (tag.empty() ? "latest" : tag)); !r) return std::unexpected(r.error());
      }
      break;
    }
    case Handling::Build: {
      // A pull of the base images would move their tags, which are not the
      // run's.
      if (const auto pull = m.param("pull"); pull && query_true(*pull))
        return std::unexpected(refuse_request(settings, "a build may not pull its base images (their tags are not this "
                                                        "run's to move); pull them first"));
      for (auto& [k, v] : m.query)
        if (k == "t" && !v.empty()) {
          auto own = run_tag(request, v);
          if (!own) return std::unexpected(own.error());
          v = std::move(*own);
        }
      auto tags = bind_build(m, settings.labels, ceilings);
      if (!tags) return std::unexpected(refuse_request(settings, tags.error()));
      for (const auto& tag : *tags)
        if (auto r = check_tag(request, tag); !r) return std::unexpected(r.error());
      break;
    }
    case Handling::ContainerRemove: {
      if (const auto link = m.param("link"); link && query_true(*link))
        return std::unexpected(refuse_request(settings, "removing a container link is not allowed"));
      // The container's anonymous volumes carry no labels: they go with it.
      m.set_param("v", "1");
      break;
    }
    case Handling::ContainerStart: {
      // Only an empty body, null or {}: a start that sets host configuration
      // is refused.
      auto doc = parse_body(body);
      if (!doc || !(doc->is_null() || (doc->is_object() && doc->empty())))
        return std::unexpected(refuse_request(settings, "a start body may not set host configuration"));
      if (!doc->is_null()) out.json_body = "{}";
      if (auto r = check_running(request, id->value_or("")); !r) return std::unexpected(r.error());
      break;
    }
    case Handling::ContainerUpdate:
    case Handling::ExecCreate:
    case Handling::ExecStart: {
      const BodySchema schema = m.route->handling == Handling::ContainerUpdate ? BodySchema::ContainerUpdate
                                : m.route->handling == Handling::ExecCreate   ? BodySchema::ExecCreate
                                                                              : BodySchema::ExecStart;
      auto doc = read_json(request, body, schema, settings);
      if (!doc) return std::unexpected(doc.error());
      out.json_body = dump(doc->is_null() ? json::object() : *doc);
      break;
    }
    case Handling::NetworkConnect:
    case Handling::NetworkDisconnect: {
      const BodySchema schema = m.route->handling == Handling::NetworkConnect ? BodySchema::NetworkConnect
                                                                              : BodySchema::NetworkDisconnect;
      auto doc = read_json(request, body, schema, settings);
      if (!doc) return std::unexpected(doc.error());
      if (doc->is_null()) *doc = json::object();
      if (auto r = bind_references(side, request, schema, *doc); !r) return std::unexpected(r.error());
      out.json_body = dump(*doc);
      break;
    }
    case Handling::ContainerCreate:
    case Handling::VolumeCreate:
    case Handling::NetworkCreate: {
      const Handling h = m.route->handling;
      const std::string_view kind = h == Handling::ContainerCreate ? "container"
                                    : h == Handling::VolumeCreate  ? "volume"
                                                                   : "network";
      const BodySchema schema = h == Handling::ContainerCreate ? BodySchema::ContainerCreate
                                : h == Handling::VolumeCreate  ? BodySchema::VolumeCreate
                                                               : BodySchema::NetworkCreate;
      const Verdicts create{settings, kind};
      auto doc = read_json(create, body, schema, settings);
      if (!doc) return std::unexpected(doc.error());
      if (auto r = require_object(body, *doc); !r) return std::unexpected(create.refuse(r.error().message));
      if (h != Handling::ContainerCreate)
        if (auto r = own_name(side, create, h, *doc); !r) return std::unexpected(r.error());
      if (auto r = rewrite_document(kind, *doc, settings); !r) return std::unexpected(create.refuse(r.error().message));
      if (auto r = bind_references(side, create, schema, *doc); !r) return std::unexpected(r.error());
      if (h == Handling::VolumeCreate) {
        // Creating a name that is taken answers with the volume there: it
        // must be the run's (or the job's cache).
        if (const auto name = doc->find("Name"); name != doc->end() && name->is_string() &&
                                                 !name->get_ref<const std::string&>().empty() &&
                                                 !side.volumes.gave(name->get<std::string>())) {
          auto found = resolve(settings, ObjectKind::Volume, name->get<std::string>());
          if (!found)
            return std::unexpected(create.refuse(fmt::format("could not check what it names ({})", found.error().message)));
          if (found->ownership == Ownership::Foreign)
            return std::unexpected(create.refuse(fmt::format("volume {} is not this run's", shown(name->get<std::string>()))));
        }
      }
      if (settings.activity) settings.activity->creates.fetch_add(1);
      if (h == Handling::ContainerCreate) {
        suffix_name(settings, m);
        // The proxy makes the container itself, so that it knows the id of
        // what it made: that record, not the labels, makes a container the
        // run's.
        auto made = create_container(request, m.target(), *doc);
        if (!made) return std::unexpected(made.error());
        out.reply = std::move(*made);
        return out;
      }
      out.json_body = dump(*doc);
      break;
    }
  }
  out.target = m.target(*id ? std::optional<std::string_view>(**id) : std::nullopt);
  return out;
}

// The job's bytes to the engine, raw, once the engine has switched the
// connection (bytes already buffered first).
std::expected<void, IoError> copy_raw(BufferedReader& in, int engine) {
  if (auto w = write_all(engine, in.buffered()); !w) return w;
  in.consume_buffered();
  std::string buf(kCopyPieceBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return {};
    if (auto w = write_all(engine, std::string_view(buf).substr(0, static_cast<std::size_t>(n))); !w) return w;
  }
}

// The headers the proxy writes itself: the body's framing and its type,
// which the route decides (a form-encoded type would have the engine read
// query parameters from the body).
const std::vector<std::string_view> kOwnHeaders = {"content-length", "transfer-encoding", "content-type"};

std::expected<void, IoError> forward_requests(RequestSide& side) {
  const ProxySettings& settings = side.settings;
  for (;;) {
    auto read = read_head(side.in);
    if (!read) return std::unexpected(unreadable(side, std::move(read.error()), true));
    if (!*read) return {};
    Head head = std::move(**read);
    // What this request's body and its document hold, until it has gone on.
    BudgetHold hold(side.budget, daemon_body_budget());
    const ChargeScope charging(hold);
    const ReturnMemory returning(hold);
    if (settings.activity) {
      settings.activity->requests.fetch_add(1);
      settings.activity->last_ms.store(now_ms());
    }
    if (const auto why = framing_refusal(head)) return std::unexpected(refuse_framing(settings, *why));
    // A refused request's body, when it has not been read, is read and
    // dropped first: a client still sending it would otherwise meet a
    // closed connection instead of the refusal. Past what a JSON body may
    // be, only a streamed body (a build's context) is still read, as it
    // passes without being held; any other is left: the refusal goes out
    // and the connection closes.
    bool body_read = false;
    std::uint64_t drop_limit = kMaxCreateBodyBytes;
    const auto refused = [&](IoError e) -> std::expected<void, IoError> {
      if (!body_read && e.kind == IoErrorKind::PermissionDenied) (void)drop_body(side.in, head, drop_limit);
      return std::unexpected(std::move(e));
    };
    auto match = match_request(head.method, head.target);
    if (!match) return refused(refuse_request(settings, match.error()));
    const Route& route = *match->route;
    if (route.body == BodyKind::Stream) drop_limit = std::numeric_limits<std::uint64_t>::max();
    if (asks_upgrade(head) && !route.hijack)
      return refused(refuse_request(settings, "Upgrade is only served on attach and exec"));

    std::string body;
    if (route.body == BodyKind::None && carries_body(head))
      return refused(refuse_request(settings, fmt::format("{} carries no body", match->describe())));
    if (route.body == BodyKind::Json) {
      // A body of known length takes what it and its document may hold at
      // once (the body, the reader's buffers and the text written again,
      // the document's allowance); a chunked one as it comes.
      if (const auto n = head.content_length(); n && !head.chunked() && *n > 0 && *n <= kMaxCreateBodyBytes &&
                                                !hold.reserve(3 * *n + document_allowance(*n)))
        return std::unexpected(unreadable(side, framing_error(kBusyText), false, true));
      auto collected = collect(side.in, head);
      if (!collected) return std::unexpected(unreadable(side, std::move(collected.error()), false, hold.exhausted()));
      body = std::move(*collected);
      body_read = true;
    }
    auto outgoing = prepare(side, *match, body);
    if (!outgoing && hold.exhausted()) return std::unexpected(unreadable(side, std::move(outgoing.error()), false, true));
    if (!outgoing) return refused(outgoing.error());
    if (outgoing->reply) {
      if (route.body == BodyKind::Stream)
        if (auto r = drop_body(side.in, head); !r) return std::unexpected(unreadable(side, std::move(r.error()), false));
      // The proxy's own answer honours the client's wish to close.
      const bool close = asks_close(head);
      std::string reply = std::move(*outgoing->reply);
      if (close) reply.insert(reply.find("\r\n") + 2, "Connection: close\r\n");
      if (!side.exchange.push(Pending{Pending::Kind::Reply, false, false, std::move(reply), close}) || close) return {};
      continue;
    }
    // A build's context is read whole and its Dockerfile checked before the
    // engine gets any of it.
    std::unique_ptr<SpooledContext> context;
    if (route.handling == Handling::Build) {
      auto spooled = spool_context(side.in, head);
      if (!spooled) {
        if (spooled.error().kind == IoErrorKind::PermissionDenied)
          return std::unexpected(refuse_request(settings, spooled.error().message));
        return std::unexpected(unreadable(side, std::move(spooled.error()), false));
      }
      body_read = true;
      context = std::move(*spooled);
      auto why = context_refusal(context->fd(), context->size(), match->param("dockerfile").value_or(""));
      if (!why)
        return std::unexpected(
            refuse_request(settings, fmt::format("could not check the build context ({})", why.error().message)));
      if (*why) return std::unexpected(refuse_request(settings, "a build: " + **why));
    }

    const bool hijack = route.hijack;
    head.target = std::move(outgoing->target);
    std::string text = head.encode(kOwnHeaders);
    if (outgoing->json_body) {
      text += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", outgoing->json_body->size());
      text += *outgoing->json_body;
    } else if (context) {
      text += fmt::format("Content-Type: application/x-tar\r\nContent-Length: {}\r\n\r\n", context->size());
    } else if (route.body == BodyKind::Stream) {
      auto n = head.content_length();
      if (!n) return std::unexpected(n.error());
      text += head.chunked() ? std::string("Content-Type: application/x-tar\r\nTransfer-Encoding: chunked\r\n\r\n")
                             : fmt::format("Content-Type: application/x-tar\r\nContent-Length: {}\r\n\r\n", *n);
    } else {
      text += "\r\n";
    }
    if (hijack) side.exchange.decide(Verdict::Waiting);
    (void)side.exchange.push(Pending{Pending::Kind::Engine, head.method == "HEAD", hijack, {}, true});
    if (auto w = write_all(side.engine, text); !w) return w;
    hold.release();
    if (context) {
      if (auto r = context->send(side.engine); !r) return r;
    } else if (route.body == BodyKind::Stream) {
      if (head.chunked()) {
        RelaySink relay(side.engine);
        if (auto r = read_chunked(side.in, relay); !r) return std::unexpected(unreadable(side, std::move(r.error()), false));
      } else if (auto r = relay_body(side.in, side.engine, *head.content_length()); !r) {
        return std::unexpected(unreadable(side, std::move(r.error()), false));
      }
    }
    if (!hijack) continue;
    // Raw copying only once the engine's own answer has switched the
    // connection; any other answer leaves the requests framed and checked.
    switch (side.exchange.wait_decided()) {
      case Verdict::Switched:
        std::string().swap(body);
        std::string().swap(text);
        return copy_raw(side.in, side.engine);
      case Verdict::Framed: continue;
      case Verdict::Waiting:
      case Verdict::Ended: return {};
    }
  }
}

// The engine's side of one connection: each response is read as framed (its
// head, then a Content-Length, chunked or close-delimited body) and relayed
// as read, so that the proxy knows where each one ends and whether the
// engine switched the connection. Writes are gathered and sent before the
// next read that would wait.
class ResponseRelay {
 public:
  ResponseRelay(int engine, int job, const std::shared_ptr<Activity>& activity)
      : in_(engine, kCopyPieceBytes), job_(job), activity_(activity) {}

  enum class Outcome { Framed, Switched, Ended };

  // One response (with any interim 1xx ones before it) to the request `p`.
  Outcome relay(const Pending& p) {
    for (;;) {
      auto head = read_response_head();
      if (!head) return Outcome::Ended;
      const int status = head->status;
      if (!send(head->bytes)) return Outcome::Ended;
      if (status == 101) return p.hijack ? Outcome::Switched : Outcome::Ended;
      if (status >= 100 && status < 200) continue;
      if (p.hijack && status == 200 && !head->chunked && !head->length) return Outcome::Switched;
      if (p.head || status == 204 || status == 304) return flush() ? Outcome::Framed : Outcome::Ended;
      if (head->chunked) return relay_chunked() && flush() ? Outcome::Framed : Outcome::Ended;
      if (head->length) return copy(*head->length) && flush() ? Outcome::Framed : Outcome::Ended;
      pump();
      return Outcome::Ended;
    }
  }

  // Everything the engine sends from here on, as it comes.
  void pump() {
    if (!send(in_.buffered())) return;
    in_.consume_buffered();
    if (!flush()) return;
    std::string buf(kCopyPieceBytes, '\0');
    for (;;) {
      const ssize_t n = ::read(in_.fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      note_read();
      if (!send(std::string_view(buf).substr(0, static_cast<std::size_t>(n))) || !flush()) return;
    }
  }

  bool write_now(std::string_view bytes) { return send(bytes) && flush(); }
  bool has_buffered() const { return !in_.buffered().empty(); }

 private:
  struct ResponseHead {
    std::string bytes;
    int status = 0;
    bool chunked = false;
    std::optional<std::uint64_t> length;
  };

  void note_read() {
    if (activity_) activity_->last_ms.store(now_ms());
  }

  // Before a read that would wait, what is gathered goes out.
  bool before_read() {
    if (!in_.buffered().empty()) return true;
    return flush();
  }

  std::optional<std::string> line(std::size_t max) {
    if (!before_read()) return std::nullopt;
    bool cut = false;
    auto l = in_.read_line(max, cut);
    if (!l || l->empty() || cut) return std::nullopt;
    note_read();
    return std::move(*l);
  }

  std::optional<ResponseHead> read_response_head() {
    ResponseHead head;
    auto status_line = line(kMaxResponseHeadBytes);
    if (!status_line) return std::nullopt;
    head.bytes = *status_line;
    // "HTTP/1.1 200 OK"
    const std::size_t sp = status_line->find(' ');
    if (sp == std::string::npos || status_line->size() < sp + 4) return std::nullopt;
    const auto code = std::string_view(*status_line).substr(sp + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    bool have_length = false;
    for (;;) {
      if (head.bytes.size() > kMaxResponseHeadBytes) return std::nullopt;
      auto h = line(kMaxResponseHeadBytes - head.bytes.size() + 1);
      if (!h) return std::nullopt;
      head.bytes += *h;
      std::string_view text = *h;
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      if (text.empty()) return head;
      const std::size_t colon = text.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string_view name = text.substr(0, colon);
      const std::string_view value = vorn_base::trim_white_space(text.substr(colon + 1));
      if (ascii_iequal(name, "transfer-encoding")) {
        head.chunked = vorn_base::ascii_lower(value).find("chunked") != std::string::npos;
      } else if (ascii_iequal(name, "content-length") && !have_length) {
        have_length = true;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        head.length = n;
      }
    }
  }

  bool copy(std::uint64_t n) {
    while (n > 0) {
      if (!before_read()) return false;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, kCopyPieceBytes));
      if (out_.size() + want > out_.capacity()) out_.reserve(out_.size() + want);
      const std::size_t at = out_.size();
      out_.resize(at + want);
      auto got = in_.read_some(out_.data() + at, want);
      if (!got || *got == 0) return false;
      out_.resize(at + *got);
      note_read();
      n -= *got;
      if (out_.size() >= kCopyPieceBytes && !flush()) return false;
    }
    return true;
  }

  bool relay_chunked() {
    for (;;) {
      auto size_line = line(kMaxChunkLineBytes);
      if (!size_line) return false;
      if (!send(*size_line)) return false;
      std::string_view digits = vorn_base::trim_white_space(*size_line);
      digits = digits.substr(0, digits.find(';'));
      std::uint64_t size = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
      if (size == 0) {
        for (;;) {
          auto trailer = line(kMaxChunkLineBytes);
          if (!trailer || !send(*trailer)) return false;
          if (vorn_base::trim_white_space(*trailer).empty()) return true;
        }
      }
      if (!copy(size)) return false;
      auto after = line(kMaxChunkLineBytes);
      if (!after || !send(*after)) return false;
    }
  }

  bool send(std::string_view bytes) {
    out_.append(bytes);
    return out_.size() < kCopyPieceBytes || flush();
  }

  bool flush() {
    if (out_.empty()) return true;
    if (activity_) activity_->bytes.fetch_add(out_.size());
    const bool ok = static_cast<bool>(write_all(job_, out_));
    out_.clear();
    return ok;
  }

  BufferedReader in_;
  int job_;
  std::shared_ptr<Activity> activity_;
  std::string out_;
};

// The response side of one connection, on its own thread: the engine's
// responses in the order of the requests, and the proxy's own reply where
// it refused one. Between requests it watches the engine too, so that an
// engine that closes the connection is seen at once, and anything it sends
// unasked is still relayed.
void answer(int engine, int job, const std::shared_ptr<Activity>& activity, Exchange& exchange) {
  ResponseRelay relay(engine, job, activity);
  for (;;) {
    std::optional<Pending> p = exchange.try_pop();
    if (!p && relay.has_buffered()) p = Pending{Pending::Kind::Engine, false, false, {}, true};
    if (!p) {
      pollfd ready[2] = {{exchange.wake, POLLIN, 0}, {engine, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready[0].revents & POLLIN) {
        exchange.drain_wake();
        continue;
      }
      if (!(ready[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char byte = 0;
      const ssize_t n = ::recv(engine, &byte, 1, MSG_PEEK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the engine closed the connection
      p = Pending{Pending::Kind::Engine, false, false, {}, true};
    }
    if (p->kind == Pending::Kind::End) {
      relay.pump();
      break;
    }
    if (p->kind == Pending::Kind::Reply) {
      if (!relay.write_now(p->reply)) break;
      if (!p->close) continue;
      ::shutdown(job, SHUT_RDWR);
      break;
    }
    const auto outcome = relay.relay(*p);
    if (outcome == ResponseRelay::Outcome::Switched) {
      exchange.decide(Verdict::Switched);
      relay.pump();
      break;
    }
    if (outcome == ResponseRelay::Outcome::Ended) {
      // Nothing more can be answered on this connection: the job is told.
      ::shutdown(job, SHUT_RDWR);
      break;
    }
    if (p->hijack) exchange.decide(Verdict::Framed);
  }
  exchange.ended();
}

void serve_connection(int job, int engine, const std::shared_ptr<const ProxySettings>& settings,
                      const std::shared_ptr<VolumeRecord>& volumes, MemoryBudget& budget) {
  int resp_job = ::fcntl(job, F_DUPFD_CLOEXEC, 0);
  int resp_engine = ::fcntl(engine, F_DUPFD_CLOEXEC, 0);
  if (resp_job < 0 || resp_engine < 0) {
    close_fd(resp_job);
    close_fd(resp_engine);
    return;
  }
  auto exchange = std::make_shared<Exchange>();
  if (exchange->wake < 0) {
    close_fd(resp_job);
    close_fd(resp_engine);
    return;
  }
  std::thread response;
  try {
    response = std::thread([resp_job, resp_engine, settings, exchange]() mutable {
      name_thread(kRespThreadName);
      answer(resp_engine, resp_job, settings->activity, *exchange);
      ::shutdown(resp_job, SHUT_WR);
      close_fd(resp_job);
      close_fd(resp_engine);
    });
  } catch (const std::system_error&) {
    close_fd(resp_job);
    close_fd(resp_engine);
    return;
  }
  BufferedReader in(job);
  RequestSide side{in, engine, *settings, *volumes, *exchange, budget};
  auto r = forward_requests(side);
  const bool refused = !r && r.error().kind == IoErrorKind::PermissionDenied;
  if (refused || (!r && is_bad_framing(r.error()))) {
    const std::string& body = r.error().message;
    const std::string_view status = refused                     ? "500 Internal Server Error"
                                    : side.answer_status.empty() ? "400 Bad Request"
                                                                 : side.answer_status;
    const std::string reply = fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\n"
                                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          status, body.size(), body);
    // The reply follows the responses of the requests before it; when the
    // response side has already ended, nobody else writes to the job.
    if (!exchange->push(Pending{Pending::Kind::Reply, false, false, reply, true})) {
      (void)write_all(job, reply);
      ::shutdown(job, SHUT_RDWR);
    }
  }
  (void)exchange->push(Pending{});
  ::shutdown(engine, SHUT_WR);
  response.join();
}

int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct DockerProxy::Shared : std::enable_shared_from_this<DockerProxy::Shared> {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::map<std::uint64_t, Connection> connections;
  // The thread of every connection not yet joined, and those of them that
  // have finished serving; both under m.
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> ended;
  std::uint64_t next_id = 0;
  std::shared_ptr<const ProxySettings> settings;
  std::shared_ptr<VolumeRecord> volumes;
  // The job's share of the daemon's budget for request bodies.
  MemoryBudget body_budget{kJobBodyBudgetBytes};
  int listener = -1;

  void turn_away(int job) {
    (void)write_all(job, kBadGateway);
    ::close(job);
  }

  // Joins the threads of the connections that have ended (each is past its
  // last use of the proxy, so the join returns at once).
  void join_ended() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(m);
      for (const std::uint64_t id : ended) {
        if (auto it = threads.find(id); it != threads.end()) {
          done.push_back(std::move(it->second));
          threads.erase(it);
        }
      }
      ended.clear();
    }
    for (auto& t : done) t.join();
  }

  // Joins every connection thread left; called once the accept loop has
  // ended, so no new one starts.
  void join_all() {
    std::map<std::uint64_t, std::thread> left;
    {
      std::lock_guard lock(m);
      left.swap(threads);
      ended.clear();
    }
    for (auto& [id, t] : left) t.join();
  }

  void accept_loop() {
    name_thread(kAcceptThreadName);
    while (!stop.load()) {
      join_ended();
      // Waiting in poll rather than sleeping takes a connection the moment it
      // arrives, and still looks at the stop flag at least every kAcceptPoll.
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(kAcceptPoll.count())) <= 0) continue;
      int job = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (job < 0) {
        std::this_thread::sleep_for(kAcceptPoll);
        continue;
      }
      {
        std::lock_guard lock(m);
        if (connections.size() >= kMaxConnections) {
          turn_away(job);
          continue;
        }
      }
      int engine = connect_unix(settings->upstream);
      if (engine < 0) {
        turn_away(job);
        continue;
      }
      Connection second{::fcntl(job, F_DUPFD_CLOEXEC, 0), ::fcntl(engine, F_DUPFD_CLOEXEC, 0)};
      if (second.job < 0 || second.engine < 0) {
        close_fd(second.job);
        close_fd(second.engine);
        ::close(job);
        ::close(engine);
        continue;
      }
      std::uint64_t id = 0;
      {
        std::lock_guard lock(m);
        id = ++next_id;
        connections.emplace(id, second);
      }
      const auto finished = [this, id] {
        std::lock_guard lock(m);
        if (auto it = connections.find(id); it != connections.end()) {
          close_fd(it->second.job);
          close_fd(it->second.engine);
          connections.erase(it);
        }
        ended.push_back(id);
      };
      try {
        // A connection ends when either side closes it; stopping the proxy
        // shuts every tracked connection down, which ends its thread, and
        // then joins it. Registered under the lock that `finished` takes, so
        // the thread is in `threads` before it can report its end.
        std::lock_guard lock(m);
        threads.emplace(id, std::thread([job, engine, self = shared_from_this(), finished] {
          name_thread(kConnThreadName);
          serve_connection(job, engine, self->settings, self->volumes, self->body_budget);
          ::close(job);
          ::close(engine);
          finished();
        }));
      } catch (const std::system_error&) {
        finished();
        ::close(job);
        ::close(engine);
      }
    }
    ::close(listener);
    listener = -1;
  }

};

std::expected<std::unique_ptr<DockerProxy>, IoError> DockerProxy::start(const std::filesystem::path& path,
                                                                        ProxySettings settings) {
  if (!settings.created) settings.created = std::make_shared<CreatedContainers>();
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "socket path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const auto fail = [fd] {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  };
  // The socket inode's mode becomes the bound file's, so the file is
  // owner-only from the moment it exists, not only after the chmod below.
  if (::fchmod(fd, 0600) != 0) return fail();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) return fail();
  if (::chmod(path.c_str(), 0600) != 0) return fail();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();

  auto shared = std::make_shared<Shared>();
  // Every volume name the job's policy gives out goes through the record.
  shared->volumes = std::make_shared<VolumeRecord>(std::move(settings.volumes));
  settings.volumes = shared->volumes;
  shared->settings = std::make_shared<const ProxySettings>(std::move(settings));
  shared->listener = fd;
  std::unique_ptr<DockerProxy> proxy(new DockerProxy());
  proxy->socket_path_ = path;
  proxy->shared_ = shared;
  proxy->created_ = shared->settings->created;
  try {
    proxy->accept_thread_ = std::thread([shared] { shared->accept_loop(); });
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(IoError::custom(IoErrorKind::Other, e.what()));
  }
  return proxy;
}

std::shared_ptr<const CreatedContainers> DockerProxy::created() const { return created_; }

void DockerProxy::stop() {
  if (!shared_) return;
  shared_->stop.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(shared_->m);
    for (auto& [id, c] : shared_->connections) {
      ::shutdown(c.job, SHUT_RDWR);
      ::shutdown(c.engine, SHUT_RDWR);
      close_fd(c.job);
      close_fd(c.engine);
    }
    shared_->connections.clear();
  }
  shared_->join_all();
  ::unlink(socket_path_.c_str());
}

DockerProxy::~DockerProxy() { stop(); }

}  // namespace vorn_service::docker_proxy
