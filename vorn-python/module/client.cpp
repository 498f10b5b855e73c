// The Client class: one field, the state directory's path bytes. Each method
// converts every argument first (in parameter order), then makes its checks,
// then runs its native work with the interpreter lock released on copies of
// everything it needs, and builds its result once the lock is held again.

#include <chrono>
#include <filesystem>

#include "py.hpp"
#include "vorn_native/reply_objects.hpp"

namespace vorn_native::module {

namespace {

namespace calls = vorn_native::calls;
namespace executors = vorn_service::executors;
using Path = std::filesystem::path;

// A Client holds its state directory's path bytes.
using ClientObject = Holder<std::string>;

// The reference points into the object itself, so it lasts no longer than `self`. The methods that
// do native work copy it into a local Path while the lock is still held, and the released lambda
// reads that copy instead of the Python object.
const std::string& state_of(PyObject* self) { return held<std::string>(self); }

// Builds the null-ended array that PyArg_ParseTupleAndKeywords expects. Callers hold the result in
// a function-local static, so a list is built once, on the first call. Only the pointers are kept,
// not the text, so the names must be string literals or live as long.
char** kw(std::initializer_list<const char*> names) {
  // Each method's keyword list, kept for the life of the process.
  auto* list = new std::vector<char*>();
  for (const char* n : names) list->push_back(const_cast<char*>(n));
  // The parser finds the end of the list by this null; without it, it would read past the array.
  list->push_back(nullptr);
  return list->data();
}

// Splits whole seconds from the rest: 1500 ms gives 1 s plus 500 * 1000000 ns, and 300000 ms gives
// 300 s with no remainder. The sum is a signed nanosecond count, which a huge `ms` would overflow,
// so callers convert a deadline only after its range check has passed.
std::chrono::nanoseconds duration_of(std::uint64_t ms) {
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
}

// Runs a bridge call with the lock released; the record is built there too.
template <class F>
PyObject* record_call(F&& bridge) {
  // `bridge` runs without the lock, so it must touch no Python object: it works on the C++ values
  // it captured and returns a plain row.
  auto r = released<RowPtr>(std::forward<F>(bridge));
  if (!r) return raise_runtime_error(r.error());
  // Creating the Python record needs the lock, which is why the bridge stops at a RowPtr.
  return make_record(*r);
}

// Call this only on a failed result: error() on one that holds a value is undefined. The returned
// unexpected converts to an expected of any value type with a string error, so the same helper
// ends bridges that yield rows, text or flags.
template <class T>
std::unexpected<std::string> mapped(const calls::Result<T>& r) {
  return std::unexpected(checks::service_error(r.error()));
}

// ---- construction -------------------------------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // one_argument converts the path before the object exists, so a refused argument leaves no
  // half-built Client behind.
  std::string bytes;
  if (!one_argument(args, kwargs, "Client", "state_dir", to_path, bytes)) return nullptr;
  return new_holder<std::string>(type, std::move(bytes));
}

// The interpreter calls this slot from C, where a C++ exception must not pass. With noexcept an
// escaping one would end the process, so client_new, which can throw when an allocation fails,
// runs inside guarded.
PyObject* guarded_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return client_new(type, args, kwargs); });
}

PyObject* get_state_dir(PyObject* self, void*) {
  const std::string& s = state_of(self);
  // Path bytes need not be valid UTF-8. With "replace" a bad byte shows as U+FFFD instead of
  // raising UnicodeDecodeError, so the str may not lead back to the same directory; the native
  // calls use the stored bytes, not this text.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// ---- queries and job control --------------------------------------------------------

PyObject* m_status(PyObject* self, PyObject*) {
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    auto r = calls::status(dir);
    // This one method shows the error's own display text.
    if (!r) return std::unexpected(r.error().display());
    return status_row(*r);
  });
}

// Unlike status, a failure here passes through mapped, so Python sees the kind of the failure
// without its detail.
PyObject* m_doctor(PyObject* self, PyObject*) {
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    auto r = calls::doctor(dir);
    if (!r) return mapped(r);
    return doctor_row(*r);
  });
}

// Gives a str rather than a record: the document is passed on unparsed. It calls released directly
// because record_call works only with rows.
PyObject* m_jobs_json(PyObject* self, PyObject*) {
  const Path dir = state_of(self);
  auto r = released<std::string>([&]() -> std::expected<std::string, std::string> {
    auto v = calls::jobs_json(dir);
    if (!v) return mapped(v);
    return std::move(*v);
  });
  if (!r) return raise_runtime_error(r.error());
  // The length is passed explicitly, so a NUL inside the text would not cut it short.
  return PyUnicode_DecodeUTF8(r->data(), static_cast<Py_ssize_t>(r->size()), "replace");
}

// The one argument of the job methods, `job_id`, converted and checked;
// false with the error set.
bool job_id_arg(PyObject* args, PyObject* kwargs, const char* format, const char* function, std::uint64_t& id) {
  // Both callers share this keyword list. They differ in `format`, whose part after the colon
  // names the method in the parser's own errors, and in `function`, which goes to to_u64.
  static char** names = kw({"job_id"});
  PyObject* o_id = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &o_id)) return false;
  // Conversion comes before the value check: something that is no 64-bit unsigned number fails
  // here, while 0 converts well and is refused just after. `id` is already written by then, so use
  // it only when this function returns true.
  if (!to_u64(o_id, function, "job_id", id)) return false;
  if (auto refused = checks::job_id(id)) {
    raise_value_error(*refused);
    return false;
  }
  return true;
}

PyObject* m_job_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::uint64_t id = 0;
  if (!job_id_arg(args, kwargs, "O:job_status", "job_status", id)) return nullptr;
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    auto r = calls::job_status(dir, id);
    if (!r) return mapped(r);
    // The row takes `id` from the argument, so the record shows the job that was asked for.
    return job_status_row(id, *r);
  });
}

PyObject* m_cancel_job(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::uint64_t id = 0;
  if (!job_id_arg(args, kwargs, "O:cancel_job", "cancel_job", id)) return nullptr;
  const Path dir = state_of(self);
  auto r = released<bool>([&]() -> std::expected<bool, std::string> {
    auto v = calls::cancel_job(dir, id);
    if (!v) return mapped(v);
    // The flag carries nothing: the released call needs some value for success, and what the reply
    // held is dropped. Python gets None, which says that the request was taken, not that the job
    // has ended.
    return true;
  });
  if (!r) return raise_runtime_error(r.error());
  Py_RETURN_NONE;
}

PyObject* m_job_logs(PyObject* self, PyObject* args, PyObject* kwargs) {
  static char** names = kw({"job_id", "after", "limit"});
  PyObject *o_id = nullptr, *o_after = nullptr, *o_limit = nullptr;
  // `$` makes `after` and `limit` keyword-only, and CPython demands the `|` before it. An argument
  // left out keeps its pointer null, which the conversions below test so that the defaults 0 and
  // 64 stay in place.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:job_logs", names, &o_id, &o_after, &o_limit)) return nullptr;
  std::uint64_t id = 0, after = 0;
  std::uint32_t limit = checks::kDefaultLimit;
  if (!to_u64(o_id, "job_logs", "job_id", id)) return nullptr;
  if (o_after && !to_u64(o_after, "job_logs", "after", after)) return nullptr;
  if (o_limit && !to_u32(o_limit, "job_logs", "limit", limit)) return nullptr;
  // Values are judged once every conversion has passed, in parameter order, so job_logs(0,
  // limit=0) reports the job ID and not the limit. The limit may reach 256 here, four times the
  // bound of the page methods. `after` is a cursor and has no range check.
  if (auto refused = checks::job_id(id)) return raise_value_error(*refused);
  if (auto refused = checks::job_log_limit(limit)) return raise_value_error(*refused);
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    auto r = calls::job_logs(dir, id, after, limit);
    if (!r) return mapped(r);
    return job_log_page_row(*r);
  });
}

// `after` and `limit` of the page methods, keyword-only, 0 and 64 by default.
bool page_args(PyObject* o_after, PyObject* o_limit, const char* function, std::uint64_t& after,
               std::uint32_t& limit) {
  // Both outputs are set first because the callers pass them uninitialised. The range of the limit
  // is left to the caller's page_limit check: a limit of 0 or 65 passes here and is refused there.
  after = 0;
  limit = checks::kDefaultLimit;
  if (o_after && !to_u64(o_after, function, "after", after)) return false;
  if (o_limit && !to_u32(o_limit, function, "limit", limit)) return false;
  return true;
}

// A daemon-wide page: `after` and `limit` alone.
template <class Bridge, class Build>
PyObject* page(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* function,
               Bridge bridge, Build build) {
  // The format a caller passes must hold exactly two optional objects in the order of this list.
  // The parser writes through one pointer per format unit, so a mismatch would be undefined
  // behaviour rather than a Python error.
  static char** names = kw({"after", "limit"});
  PyObject *o_after = nullptr, *o_limit = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &o_after, &o_limit)) return nullptr;
  std::uint64_t after;
  std::uint32_t limit;
  if (!page_args(o_after, o_limit, function, after, limit)) return nullptr;
  // A limit out of range is refused before the daemon is contacted, not cut down to 64.
  if (auto refused = checks::page_limit(limit)) return raise_value_error(*refused);
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    // `bridge` fetches the reply and `build` turns it into a row, both without the lock. The two
    // are passed as a pair, and `build` must accept the reply type that `bridge` gives.
    auto r = bridge(dir, after, limit);
    if (!r) return mapped(r);
    return build(*r);
  });
}

// The format has no positional part, so registry_resources(5) is a TypeError, while
// registry_resources(after=5) works and uses a limit of 64.
PyObject* m_registry_resources(PyObject* self, PyObject* args, PyObject* kwargs) {
  return page(self, args, kwargs, "|$OO:registry_resources", "registry_resources", calls::registry_resources,
              registry_page_row);
}

PyObject* m_setup_ensure_events(PyObject* self, PyObject* args, PyObject* kwargs) {
  return page(self, args, kwargs, "|$OO:setup_ensure_events", "setup_ensure_events", calls::setup_ensure_events,
              setup_event_page_row);
}

// ---- previews -----------------------------------------------------------------------

template <class Bridge, class Build>
PyObject* preview(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* function,
                  Bridge bridge, Build build) {
  // Like page, with a required workspace in front that may be given by position or by name. The
  // format therefore needs one `O` before the `|` and two after the `$`.
  static char** names = kw({"workspace", "after", "limit"});
  PyObject *o_ws = nullptr, *o_after = nullptr, *o_limit = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &o_ws, &o_after, &o_limit)) return nullptr;
  std::string workspace;
  std::uint64_t after;
  std::uint32_t limit;
  // A bad workspace is reported before a bad `after` or `limit`, and the range of the limit is
  // judged last.
  if (!to_path(o_ws, function, "workspace", workspace)) return nullptr;
  if (!page_args(o_after, o_limit, function, after, limit)) return nullptr;
  if (auto refused = checks::page_limit(limit)) return raise_value_error(*refused);
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    // The move is sound because the lambda runs once and nothing reads `workspace` afterwards. A
    // bridge that was run again would send whatever the moved-from string still held.
    auto r = bridge(dir, Path(std::move(workspace)), after, limit);
    if (!r) return mapped(r);
    return build(*r);
  });
}

PyObject* m_setup_gc_preview(PyObject* self, PyObject* args, PyObject* kwargs) {
  return preview(self, args, kwargs, "O|$OO:setup_gc_preview", "setup_gc_preview", calls::setup_gc_preview,
                 setup_gc_preview_row);
}
// This and the release preview use the same row builder, so both give the same shape of record.
// The bridge tells them apart, and with it the set of candidates that the daemon lists.
PyObject* m_manifest_volume_gc_preview(PyObject* self, PyObject* args, PyObject* kwargs) {
  return preview(self, args, kwargs, "O|$OO:manifest_volume_gc_preview", "manifest_volume_gc_preview",
                 calls::manifest_volume_gc_preview, manifest_volume_preview_row);
}
PyObject* m_manifest_volume_release_preview(PyObject* self, PyObject* args, PyObject* kwargs) {
  return preview(self, args, kwargs, "O|$OO:manifest_volume_release_preview", "manifest_volume_release_preview",
                 calls::manifest_volume_release_preview, manifest_volume_preview_row);
}
PyObject* m_setup_reconcile_preview(PyObject* self, PyObject* args, PyObject* kwargs) {
  return preview(self, args, kwargs, "O|$OO:setup_reconcile_preview", "setup_reconcile_preview",
                 calls::setup_reconcile_preview, setup_reconcile_preview_row);
}

// ---- token applies and setup done ------------------------------------------------------

template <class Bridge, class Build>
PyObject* apply(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* function,
                Bridge bridge, Build build) {
  // Shared by the methods that act on one preview candidate. The order matters: parse, convert all
  // three arguments, refuse an unconfirmed call, and only then contact the daemon. `confirm`
  // stands behind `|$` in the formats, so the parser lets it be absent and the `required` test has
  // to report that.
  static char** names = kw({"workspace", "candidate_token", "confirm"});
  PyObject *o_ws = nullptr, *o_token = nullptr, *o_confirm = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, names, &o_ws, &o_token, &o_confirm)) return nullptr;
  std::string workspace, token;
  bool confirm = false;
  if (!to_path(o_ws, function, "workspace", workspace)) return nullptr;
  if (!to_text(o_token, function, "candidate_token", token)) return nullptr;
  // Leaving `confirm` out and passing False are separate refusals. The first ends here in
  // `required`; the second converts well and is refused by checks::confirmed, with a text such as
  // "setup_gc_apply requires confirm=True".
  if (!required(o_confirm, function, "confirm") || !to_flag(o_confirm, function, "confirm", confirm)) return nullptr;
  if (auto refused = checks::confirmed(function, confirm)) return raise_value_error(*refused);
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    // Nothing on this side inspects the token beyond its conversion to text. Whether it still
    // matches a candidate is for the daemon to decide.
    auto r = bridge(dir, Path(std::move(workspace)), std::move(token));
    if (!r) return mapped(r);
    return build(*r);
  });
}

PyObject* m_setup_reconcile_repair_missing(PyObject* self, PyObject* args, PyObject* kwargs) {
  return apply(self, args, kwargs, "OO|$O:setup_reconcile_repair_missing", "setup_reconcile_repair_missing",
               calls::setup_reconcile_repair_missing, [](const wire::SetupReconcileRepairReply& r) {
                 // The flags go by position: what this call did comes first, the case that had
                 // been settled before comes second. A swap would not show at compile time, only
                 // as wrong fields in the Python result.
                 return two_flags_row(Cls::SetupReconcileMissingRepairResult, r.repaired, r.already_repaired);
               });
}
PyObject* m_setup_gc_apply(PyObject* self, PyObject* args, PyObject* kwargs) {
  return apply(self, args, kwargs, "OO|$O:setup_gc_apply", "setup_gc_apply", calls::setup_gc_apply,
               [](const wire::SetupGcApplyReply& r) {
                 return two_flags_row(Cls::SetupGcApplyResult, r.removed, r.reconciled_missing);
               });
}
PyObject* m_manifest_volume_gc_apply(PyObject* self, PyObject* args, PyObject* kwargs) {
  return apply(self, args, kwargs, "OO|$O:manifest_volume_gc_apply", "manifest_volume_gc_apply",
               calls::manifest_volume_gc_apply, [](const wire::ManifestVolumeApplyReply& r) {
                 return two_flags_row(Cls::ManifestVolumeGcApplyResult, r.removed, r.reconciled_missing);
               });
}
PyObject* m_manifest_volume_release_apply(PyObject* self, PyObject* args, PyObject* kwargs) {
  return apply(self, args, kwargs, "OO|$O:manifest_volume_release_apply", "manifest_volume_release_apply",
               calls::manifest_volume_release_apply, [](const wire::ManifestVolumeApplyReply& r) {
                 // The release gives the same Python class as the volume GC apply,
                 // ManifestVolumeGcApplyResult, so a caller cannot tell from the result's type
                 // which of the two ran.
                 return two_flags_row(Cls::ManifestVolumeGcApplyResult, r.removed, r.reconciled_missing);
               });
}
PyObject* m_setup_stop_retired(PyObject* self, PyObject* args, PyObject* kwargs) {
  return apply(self, args, kwargs, "OO|$O:setup_stop_retired", "setup_stop_retired", calls::setup_stop_retired,
               [](const wire::SetupRetiredStopReply& r) {
                 return two_flags_row(Cls::SetupRetiredStopResult, r.stopped, r.already_stopped);
               });
}

// Follows the steps of apply without a candidate token: it acts on the workspace as a whole, and
// `confirm` is the one consent asked for before the daemon is called.
PyObject* m_setup_done(PyObject* self, PyObject* args, PyObject* kwargs) {
  static char** names = kw({"workspace", "confirm"});
  PyObject *o_ws = nullptr, *o_confirm = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:setup_done", names, &o_ws, &o_confirm)) return nullptr;
  std::string workspace;
  bool confirm = false;
  if (!to_path(o_ws, "setup_done", "workspace", workspace)) return nullptr;
  if (!required(o_confirm, "setup_done", "confirm") || !to_flag(o_confirm, "setup_done", "confirm", confirm))
    return nullptr;
  if (auto refused = checks::confirmed("setup_done", confirm)) return raise_value_error(*refused);
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    auto r = calls::setup_done(dir, Path(std::move(workspace)));
    if (!r) return mapped(r);
    return setup_done_row(*r);
  });
}

// ---- planning -----------------------------------------------------------------------

PyObject* m_plan_setup(PyObject* self, PyObject* args, PyObject* kwargs) {
  static char** names = kw({"workspace", "config_locator", "policy"});
  PyObject *o_ws = nullptr, *o_loc = nullptr, *o_policy = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:plan_setup", names, &o_ws, &o_loc, &o_policy)) return nullptr;
  std::string workspace, locator, policy_text;
  if (!to_path(o_ws, "plan_setup", "workspace", workspace)) return nullptr;
  if (!to_text(o_loc, "plan_setup", "config_locator", locator)) return nullptr;
  // The parser treats `policy` as optional, as it must for a keyword-only argument, and `required`
  // makes it mandatory. There is no default, so the caller has to choose between refreshing and
  // using the cache.
  if (!required(o_policy, "plan_setup", "policy") || !to_text(o_policy, "plan_setup", "policy", policy_text))
    return nullptr;
  // The text must match byte for byte, so "Online_Refresh" or a trailing space is a ValueError.
  // Workspace and locator are only converted here, not judged; an error that planning finds later
  // becomes a RuntimeError.
  auto policy = checks::policy(policy_text);
  if (!policy) return raise_value_error(policy.error());
  const bool refresh = *policy == wire::SetupPolicy::Refresh;
  const Path dir = state_of(self);
  return record_call([&]() -> std::expected<RowPtr, std::string> {
    auto plan = native_plan_setup(dir, Path(std::move(workspace)), std::move(locator), refresh);
    // Planning runs in this process and its error is text already, so it is passed on whole.
    // mapped would not fit, as it takes the errors of the daemon client.
    if (!plan) return std::unexpected(std::move(plan.error()));
    return setup_plan_row(std::move(*plan));
  });
}

// ---- CI tools -----------------------------------------------------------------------

PyObject* m_ci(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The keywords are split over two dicts: ci(tool="logs", limit=5) gives `only_tool` {"tool":
  // "logs"} and `rest` {"limit": 5}, while ci("logs", limit=5) leaves `only_tool` null. The split
  // is needed because the parser rejects a keyword that is not in its list.
  static char** names = kw({"tool"});
  // `tool` binds to the method's own parameter, positionally or by name;
  // every other keyword is a tool argument.
  const Owned rest(kwargs && PyDict_Size(kwargs) > 0 ? PyDict_Copy(kwargs) : nullptr);
  // A failed copy also leaves `rest` null, with the Python error set. Without this test it would
  // pass for a call that has no keywords.
  if (kwargs && PyDict_Size(kwargs) > 0 && !rest) return nullptr;
  // This is a borrowed reference, so the object is stored in `only_tool`, which takes a reference
  // of its own, before its key is deleted from `rest`.
  PyObject* tool_kw = rest ? PyDict_GetItemString(rest.get(), "tool") : nullptr;
  const Owned only_tool(tool_kw ? PyDict_New() : nullptr);
  // Deleting the key keeps "tool" from being sent on as a tool argument. As `rest` is a copy, the
  // deletion does not reach the dict that the interpreter passed in.
  if (tool_kw && (!only_tool || PyDict_SetItemString(only_tool.get(), "tool", tool_kw) != 0 ||
                  PyDict_DelItemString(rest.get(), "tool") != 0))
    return nullptr;
  PyObject* o_tool = nullptr;
  // A null `only_tool` means no keywords to the parser. The parser also settles the remaining
  // cases: a tool given both by position and by name, or not given at all, is a TypeError.
  if (!PyArg_ParseTupleAndKeywords(args, only_tool.get(), "O:ci", names, &o_tool)) return nullptr;
  std::string tool;
  if (!to_text(o_tool, "ci", "tool", tool)) return nullptr;
  if (auto refused = checks::ci_tool_name(tool)) return raise_value_error(*refused);
  // The module is fetched before the tool runs because it serves twice, for dumps on the arguments
  // and for reply_objects on the reply. A failed import thus ends the method before the tool has
  // had any effect.
  const Owned json(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  // Without keywords the tool still receives a JSON object, an empty one.
  std::string arguments = "{}";
  if (rest && PyDict_Size(rest.get()) > 0) {
    // A lone "O" passes the dict as the single argument; a tuple there would be spread into
    // several. A value that JSON cannot hold, such as a set, raises the TypeError of json.dumps
    // before any native work.
    const Owned text(PyObject_CallMethod(json.get(), "dumps", "O", rest.get()));
    if (!text || !to_text(text.get(), "ci", "arguments", arguments)) return nullptr;
  }
  // The caller gives the short name, so "logs" becomes "vorn_ci_logs". An unknown name is not
  // caught here: ci_call answers it with a failure text, which Python sees as a RuntimeError and
  // not as a ValueError.
  const std::string full = "vorn_ci_" + tool;
  const Path dir = state_of(self);
  // The size of `arguments` is left to ci_call, which refuses more than 65536 bytes before it
  // parses them.
  auto reply = released<std::string>([&] { return checks::ci_call(dir, full, arguments); });
  if (!reply) return raise_runtime_error(reply.error());
  // The objects json.loads gives for the reply, read straight from it.
  return vorn_native::reply_objects(json.get(), *reply);
}

// ---- submissions --------------------------------------------------------------------

PyObject* job_id_result(const std::expected<std::uint64_t, NativeFailure>& r) {
  if (!r) return raise_runtime_error(r.error());
  // The unsigned conversion covers the whole 64-bit range, so an ID of 2^63 or more does not turn
  // negative.
  return PyLong_FromUnsignedLongLong(*r);
}

// Brings the results of the different submit calls to the one type that the branches of a
// submission's lambda must share. The value only has to convert to a 64-bit unsigned integer.
template <class T>
std::expected<std::uint64_t, std::string> job_or_text(calls::Result<T> r) {
  if (!r) return std::unexpected(checks::service_error(r.error()));
  return *r;
}

// `deadline_ms` and `output_limit` of the submissions, keyword-only and
// required, in that order.
bool bound_args(PyObject* o_deadline, PyObject* o_limit, const char* function, std::uint64_t& deadline,
                std::uint32_t& limit) {
  // The chain stops at the first failure, so a missing deadline is reported before a bad limit,
  // and both outputs are set only when this returns true. Just the conversion happens here; the
  // ranges come later, with the validators.
  return required(o_deadline, function, "deadline_ms") && to_u64(o_deadline, function, "deadline_ms", deadline) &&
         required(o_limit, function, "output_limit") && to_u32(o_limit, function, "output_limit", limit);
}

// workspace, config_locator, policy, [task_name], deadline_ms, output_limit.
PyObject* setup_submission(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, bool with_task,
                           std::uint32_t kind) {
  // `with_task` and `kind` must agree: kinds 2 and 3 send `task`, which would stay empty and skip
  // its check if `with_task` were false. The lists follow the order of the format units, 5 names
  // for "OO|$OOO:" and 6 for "OO|$OOOO:".
  static char** plain = kw({"workspace", "config_locator", "policy", "deadline_ms", "output_limit"});
  static char** tasked = kw({"workspace", "config_locator", "policy", "task_name", "deadline_ms", "output_limit"});
  PyObject *o_ws = nullptr, *o_loc = nullptr, *o_policy = nullptr, *o_task = nullptr, *o_deadline = nullptr,
           *o_limit = nullptr;
  // Kept in a local because the parser reads it through c_str(). For submit_setup_task it becomes
  // "OO|$OOOO:submit_setup_task".
  const std::string format = std::string(with_task ? "OO|$OOOO:" : "OO|$OOO:") + function;
  // The parser needs one pointer per `O`, in the order of the keyword list. The two calls differ
  // by `&o_task`; one pointer too many or too few would shift the arguments after it.
  const int parsed = with_task ? PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), tasked, &o_ws, &o_loc,
                                                             &o_policy, &o_task, &o_deadline, &o_limit)
                               : PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), plain, &o_ws, &o_loc,
                                                             &o_policy, &o_deadline, &o_limit);
  if (!parsed) return nullptr;
  std::string workspace, locator, policy_text, task;
  std::uint64_t deadline = 0;
  std::uint32_t limit = 0;
  if (!to_path(o_ws, function, "workspace", workspace)) return nullptr;
  if (!to_text(o_loc, function, "config_locator", locator)) return nullptr;
  if (!required(o_policy, function, "policy") || !to_text(o_policy, function, "policy", policy_text)) return nullptr;
  // Converted in its place between `policy` and `deadline_ms`, so that of several faulty arguments
  // the first in the signature is reported.
  if (with_task && (!required(o_task, function, "task_name") || !to_text(o_task, function, "task_name", task)))
    return nullptr;
  if (!bound_args(o_deadline, o_limit, function, deadline, limit)) return nullptr;
  // From here on the conversions have passed and values are judged: the policy first, then
  // workspace, locator, deadline and limit, and last the task name if there is one.
  auto policy = checks::policy(policy_text);
  if (!policy) return raise_value_error(policy.error());
  const auto refused = with_task ? checks::validate_setup_task_input(workspace, locator, deadline, limit, task)
                                 : checks::validate_setup_prepare_input(workspace, locator, deadline, limit);
  if (refused) return raise_value_error(*refused);
  const Path dir = state_of(self);
  const auto span = duration_of(deadline);
  return job_id_result(released<std::uint64_t>([&]() -> std::expected<std::uint64_t, std::string> {
    // Prepare and ensure build the same request and differ in the call that takes it; the two task
    // kinds have request types of their own. Any number besides 0, 1 and 2 submits an app task, so
    // a new kind needs its own case before `default`.
    switch (kind) {
      case 0:
        return job_or_text(calls::submit_setup_prepare(
            dir, executors::SetupPrepareRequest{Path(workspace), locator, *policy, span, limit}));
      case 1:
        return job_or_text(calls::submit_setup_ensure(
            dir, executors::SetupPrepareRequest{Path(workspace), locator, *policy, span, limit}));
      case 2:
        return job_or_text(calls::submit_setup_task(
            dir, executors::SetupTaskJobRequest{Path(workspace), locator, *policy, task, span, limit}));
      default:
        return job_or_text(calls::submit_setup_app_task(
            dir, executors::SetupAppTaskJobRequest{Path(workspace), locator, *policy, task, span, limit}));
    }
  }));
}

PyObject* m_submit_setup_prepare(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setup_submission(self, args, kwargs, "submit_setup_prepare", false, 0);
}
PyObject* m_submit_setup_ensure(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setup_submission(self, args, kwargs, "submit_setup_ensure", false, 1);
}
// `true` adds the mandatory task_name keyword and 2 picks the matching submit call; change the two
// together.
PyObject* m_submit_setup_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setup_submission(self, args, kwargs, "submit_setup_task", true, 2);
}
PyObject* m_submit_setup_app_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setup_submission(self, args, kwargs, "submit_setup_app_task", true, 3);
}

// Takes the arguments of a setup submission plus `confirm`, but returns the daemon's yes or no
// instead of a job ID.
PyObject* m_setup_adopt(PyObject* self, PyObject* args, PyObject* kwargs) {
  static char** names = kw({"workspace", "config_locator", "policy", "deadline_ms", "output_limit", "confirm"});
  const char* f = "setup_adopt";
  PyObject *o_ws = nullptr, *o_loc = nullptr, *o_policy = nullptr, *o_deadline = nullptr, *o_limit = nullptr,
           *o_confirm = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOO:setup_adopt", names, &o_ws, &o_loc, &o_policy, &o_deadline,
                                   &o_limit, &o_confirm))
    return nullptr;
  std::string workspace, locator, policy_text;
  std::uint64_t deadline = 0;
  std::uint32_t limit = 0;
  bool confirm = false;
  if (!to_path(o_ws, f, "workspace", workspace)) return nullptr;
  if (!to_text(o_loc, f, "config_locator", locator)) return nullptr;
  if (!required(o_policy, f, "policy") || !to_text(o_policy, f, "policy", policy_text)) return nullptr;
  if (!bound_args(o_deadline, o_limit, f, deadline, limit)) return nullptr;
  if (!required(o_confirm, f, "confirm") || !to_flag(o_confirm, f, "confirm", confirm)) return nullptr;
  // `confirm` is the last argument to be converted and the first to be judged, so an unconfirmed
  // call is refused for that reason even when its policy or deadline is bad too.
  if (auto refused = checks::confirmed(f, confirm)) return raise_value_error(*refused);
  auto policy = checks::policy(policy_text);
  if (!policy) return raise_value_error(policy.error());
  if (auto refused = checks::validate_setup_prepare_input(workspace, locator, deadline, limit))
    return raise_value_error(*refused);
  const Path dir = state_of(self);
  const auto span = duration_of(deadline);
  auto r = released<bool>([&]() -> std::expected<bool, std::string> {
    // A literal is enough for the last field, because `confirm` has to be true to get this far.
    auto v = calls::setup_adopt(dir, executors::SetupAdoptRequest{Path(workspace), locator, *policy, span, limit, true});
    if (!v) return mapped(v);
    return *v;
  });
  if (!r) return raise_runtime_error(r.error());
  // `r` tells whether the call succeeded and `*r` is its answer, so False in Python is a reply and
  // not an error.
  return PyBool_FromLong(*r ? 1 : 0);
}

// The manifest submissions: workspace, manifest, then the stack (but for a
// converge) and the task name (for an app task) by position, then
// deadline_ms and output_limit by keyword.
enum class ManifestJob { Converge, Ensure, AppTask };

// `job` decides which arguments exist. Stack and task name stand before the `|` in the formats, so
// the parser itself raises for a missing one, and unlike the keyword-only arguments they need no
// `required` test.
PyObject* manifest_submission(PyObject* self, PyObject* args, PyObject* kwargs, const char* f, ManifestJob job) {
  static char** converge = kw({"workspace", "manifest", "deadline_ms", "output_limit"});
  static char** ensure = kw({"workspace", "manifest", "stack", "deadline_ms", "output_limit"});
  static char** app_task = kw({"workspace", "manifest", "stack", "task_name", "deadline_ms", "output_limit"});
  PyObject *o_ws = nullptr, *o_manifest = nullptr, *o_stack = nullptr, *o_task = nullptr, *o_deadline = nullptr,
           *o_limit = nullptr;
  // An app task names a stack as well, so only a converge goes without one.
  const bool with_stack = job != ManifestJob::Converge, with_task = job == ManifestJob::AppTask;
  // `with_task` has to be tested first, because `with_stack` holds for an app task too. The other
  // way round, an app task would get the format with three positional arguments instead of four.
  const std::string format = std::string(with_task ? "OOOO|$OO:" : with_stack ? "OOO|$OO:" : "OO|$OO:") + f;
  const int parsed =
      with_task    ? PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), app_task, &o_ws, &o_manifest, &o_stack,
                                                 &o_task, &o_deadline, &o_limit)
      : with_stack ? PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), ensure, &o_ws, &o_manifest, &o_stack,
                                                 &o_deadline, &o_limit)
                   : PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), converge, &o_ws, &o_manifest,
                                                 &o_deadline, &o_limit);
  if (!parsed) return nullptr;
  std::string workspace, manifest, stack, task;
  std::uint64_t deadline = 0;
  std::uint32_t limit = 0;
  if (!to_path(o_ws, f, "workspace", workspace)) return nullptr;
  if (!to_text(o_manifest, f, "manifest", manifest)) return nullptr;
  // For a converge `stack` stays empty. An empty stack would be refused by the validator below, so
  // that call gets a fixed word instead. The word goes no further, as the converge request carries
  // no stack.
  if (with_stack && !to_text(o_stack, f, "stack", stack)) return nullptr;
  if (with_task && !to_text(o_task, f, "task_name", task)) return nullptr;
  if (!bound_args(o_deadline, o_limit, f, deadline, limit)) return nullptr;
  // Every stack of the manifest converges; the fixed stack text passes.
  if (auto refused =
          checks::validate_manifest_ensure_input(workspace, manifest, with_stack ? stack : "all", deadline, limit))
    return raise_value_error(*refused);
  // The validator above takes no task name, so it is checked apart and last. "build-1" passes; an
  // empty name, "-build" and a name of 65 bytes do not.
  if (with_task && !checks::valid_task_name(task)) return raise_value_error("task_name is invalid");
  const Path dir = state_of(self);
  const auto span = duration_of(deadline);
  return job_id_result(released<std::uint64_t>([&]() -> std::expected<std::uint64_t, std::string> {
    // A request carries just the fields of its job: no stack for a converge, a stack for an
    // ensure, and stack and task for an app task, which is the `default` branch.
    switch (job) {
      case ManifestJob::Converge:
        return job_or_text(calls::submit_manifest_converge(
            dir, executors::ManifestConvergeJobRequest{Path(workspace), manifest, span, limit}));
      case ManifestJob::Ensure:
        return job_or_text(calls::submit_manifest_ensure(
            dir, executors::ManifestEnsureJobRequest{Path(workspace), manifest, stack, span, limit}));
      default:
        return job_or_text(calls::submit_manifest_app_task(
            dir, executors::ManifestAppTaskJobRequest{Path(workspace), manifest, stack, task, span, limit}));
    }
  }));
}

// A stack given as a third positional argument is a TypeError here, since the converge format
// takes only workspace and manifest by position.
PyObject* m_submit_manifest_converge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return manifest_submission(self, args, kwargs, "submit_manifest_converge", ManifestJob::Converge);
}
PyObject* m_submit_manifest_ensure(PyObject* self, PyObject* args, PyObject* kwargs) {
  return manifest_submission(self, args, kwargs, "submit_manifest_ensure", ManifestJob::Ensure);
}
PyObject* m_submit_manifest_app_task(PyObject* self, PyObject* args, PyObject* kwargs) {
  return manifest_submission(self, args, kwargs, "submit_manifest_app_task", ManifestJob::AppTask);
}

// ---- the method table -----------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"ci", VORN_KW(entry<m_ci>), METH_VARARGS | METH_KEYWORDS,
     "ci($self, tool, **arguments)\n--\n\nCall one local-CI tool (the same contract as the `vorn_ci_*` MCP\ntools: "
     "`plan`, `run`, `status`, `list`, `logs`, `wait`, `cancel`,\n`report`, `runners`) with keyword arguments; returns "
     "the typed reply\nas a dict. Replies stay under 64 KiB; long work returns a run ID."},
    {"status", entry<m_status>, METH_NOARGS,
     "status($self)\n--\n\nReturn the daemon's typed, read-only registry status.\n\nThe synchronous Python method "
     "releases the GIL while a hosket-api\nruntime performs the bounded authenticated IPC round trip."},
    {"doctor", entry<m_doctor>, METH_NOARGS,
     "doctor($self)\n--\n\nRun fixed, daemon-owned read-only health checks. This accepts no\nDocker, command, path, "
     "deadline, or output controls. An absent daemon\nis returned as the typed ``\"unavailable\"`` state rather than "
     "causing\nthis extension to open or initialize a registry."},
    {"registry_resources", VORN_KW(entry<m_registry_resources>), METH_VARARGS | METH_KEYWORDS,
     "registry_resources($self, *, after=0, limit=64)\n--\n\nRead a bounded page of path-safe managed-resource "
     "diagnostics from the\nalready-running daemon. This method never opens, creates, or migrates\nthe registry "
     "itself; an unavailable daemon raises a runtime error."},
    {"setup_ensure_events", VORN_KW(entry<m_setup_ensure_events>), METH_VARARGS | METH_KEYWORDS,
     "setup_ensure_events($self, *, after=0, limit=64)\n--\n\nRead a bounded newest-first page of credential-safe "
     "setup ensure and\nnative-manifest lifecycle event history from the already-running\ndaemon. It never "
     "initializes state."},
    {"setup_gc_preview", VORN_KW(entry<m_setup_gc_preview>), METH_VARARGS | METH_KEYWORDS,
     "setup_gc_preview($self, workspace, *, after=0, limit=64)\n--\n\nReturn a non-destructive, bounded future-GC "
     "preview. The daemon uses\nonly durable ownership facts; this method cannot call Docker or apply\na collection "
     "operation."},
    {"manifest_volume_gc_preview", VORN_KW(entry<m_manifest_volume_gc_preview>), METH_VARARGS | METH_KEYWORDS,
     "manifest_volume_gc_preview($self, workspace, *, after=0, limit=64)\n--\n\n"},
    {"manifest_volume_release_preview", VORN_KW(entry<m_manifest_volume_release_preview>), METH_VARARGS | METH_KEYWORDS,
     "manifest_volume_release_preview($self, workspace, *, after=0, limit=64)\n--\n\nPreview durable manifest data "
     "that is excluded from normal GC. Apply\naccepts only one resulting opaque token with explicit confirmation."},
    {"setup_reconcile_preview", VORN_KW(entry<m_setup_reconcile_preview>), METH_VARARGS | METH_KEYWORDS,
     "setup_reconcile_preview($self, workspace, *, after=0, limit=64)\n--\n\nRead-only fixed Docker/registry drift "
     "preview. No repair, lifecycle,\nraw Docker arguments, or registry write is reachable from Python."},
    {"setup_reconcile_repair_missing", VORN_KW(entry<m_setup_reconcile_repair_missing>), METH_VARARGS | METH_KEYWORDS,
     "setup_reconcile_repair_missing($self, workspace, candidate_token, *, confirm)\n--\n\nRetire one "
     "preview-token-bound missing setup app in registry accounting\nonly. ``confirm=True`` is required; no Docker "
     "name, image, argv,\nmount, or lifecycle control is accepted at this Python boundary."},
    {"setup_gc_apply", VORN_KW(entry<m_setup_gc_apply>), METH_VARARGS | METH_KEYWORDS,
     "setup_gc_apply($self, workspace, candidate_token, *, confirm)\n--\n\nDestructively remove exactly one preview "
     "candidate. `confirm` must be\ntrue and `candidate_token` must come from this API's preview result;\nno Docker "
     "identifier, argv, image, or selector can be supplied."},
    {"manifest_volume_gc_apply", VORN_KW(entry<m_manifest_volume_gc_apply>), METH_VARARGS | METH_KEYWORDS,
     "manifest_volume_gc_apply($self, workspace, candidate_token, *, confirm)\n--\n\n"},
    {"manifest_volume_release_apply", VORN_KW(entry<m_manifest_volume_release_apply>), METH_VARARGS | METH_KEYWORDS,
     "manifest_volume_release_apply($self, workspace, candidate_token, *, confirm)\n--\n\n"},
    {"setup_stop_retired", VORN_KW(entry<m_setup_stop_retired>), METH_VARARGS | METH_KEYWORDS,
     "setup_stop_retired($self, workspace, candidate_token, *, confirm)\n--\n\nStop one preview-derived retired "
     "setup app. ``confirm=True`` is\nrequired; Docker names, images, argv, and timeouts are not accepted."},
    {"setup_done", VORN_KW(entry<m_setup_done>), METH_VARARGS | METH_KEYWORDS,
     "setup_done($self, workspace, *, confirm)\n--\n\nMark this workspace's active setup ownership done in the "
     "daemon\nregistry. This is registry-only: it never contacts Docker or deletes\nresources. Explicit "
     "``confirm=True`` is required."},
    {"plan_setup", VORN_KW(entry<m_plan_setup>), METH_VARARGS | METH_KEYWORDS,
     "plan_setup($self, workspace, config_locator, *, policy)\n--\n\nCreate an inert, validated setup plan using an "
     "explicit acquisition policy.\n\n`policy` must be either ``\"online_refresh\"`` (read and validate the\nlocal "
     "TOML file, supported Compose YAML file (`.yaml`/`.yml`), or HTTPS\ndocument, then update Vorn's private cache) "
     "or\n``\"offline_cache_only\"`` (reuse only an existing verified cache\nrecord).  Planning may create private "
     "cache/generated-asset state under\nthis client's ``state_dir``, but it never writes ``workspace``, invokes\n"
     "Docker, contacts the Vorn daemon, or applies the setup document.\n\nThe GIL is released while the hosket-api "
     "runtime performs the bounded\nacquisition and filesystem work."},
    {"submit_setup_prepare", VORN_KW(entry<m_submit_setup_prepare>), METH_VARARGS | METH_KEYWORDS,
     "submit_setup_prepare($self, workspace, config_locator, *, policy, deadline_ms, output_limit)\n--\n\nSubmit a "
     "bounded semantic setup-image preparation job to the local\nVorn daemon and return its job ID (valid while "
     "this daemon runs) without\nwaiting for Docker work.\n\nThis accepts only a workspace and validated setup-document locator;\nit has no "
     "command, Docker argv, container, mount, or task-execution\ninputs. `policy` uses the same explicit values as "
     "[`Self::plan_setup`]:\n``\"online_refresh\"`` or ``\"offline_cache_only\"``. `deadline_ms` is\nbounded to five "
     "minutes and `output_limit` to eight MiB before any IPC\nis attempted. The GIL is released for the "
     "authenticated IPC roundtrip."},
    {"submit_setup_task", VORN_KW(entry<m_submit_setup_task>), METH_VARARGS | METH_KEYWORDS,
     "submit_setup_task($self, workspace, config_locator, *, policy, task_name, deadline_ms, output_limit)\n--\n\n"
     "Submit one declared setup task to the local Vorn daemon and return its\njob ID (valid while this daemon "
     "runs) without waiting for "
     "planning, image preparation, or task\nexecution.\n\nThe selected `task_name` must be a valid declared-task "
     "identifier; its\ncommand, image, mounts, environment, and working directory come only\nfrom the validated setup "
     "document. This method exposes no Docker,\ncontainer, command, mount, or process controls. `policy`,\n"
     "`deadline_ms`, and `output_limit` have the same bounded semantic\ncontract as [`Self::submit_setup_prepare`]. "
     "The GIL is released for the\nauthenticated IPC roundtrip."},
    {"submit_setup_app_task", VORN_KW(entry<m_submit_setup_app_task>), METH_VARARGS | METH_KEYWORDS,
     "submit_setup_app_task($self, workspace, config_locator, *, policy, task_name, deadline_ms, output_limit)\n--\n\n"
     "Submit one named task into the already ensured Vorn setup application.\nThe daemon derives and re-verifies the "
     "only container target and the\ncommand from the document; this method exposes no Docker or shell\ncontrols. "
     "Cancellation requests only stop the local exec client, so a\ncancelled job never claims the in-container "
     "command was stopped."},
    {"submit_setup_ensure", VORN_KW(entry<m_submit_setup_ensure>), METH_VARARGS | METH_KEYWORDS,
     "submit_setup_ensure($self, workspace, config_locator, *, policy, deadline_ms, output_limit)\n--\n\nSubmit one "
     "complete, daemon-owned setup application ensure and return\nits job ID (valid while this daemon runs) "
     "without waiting for planning, "
     "image preparation, or\napplication mutation.\n\nThe application name, image, command, mounts, environment, "
     "labels,\nworking directory, and engine choices are derived solely from the\nvalidated setup document. This "
     "method exposes no Docker, container,\ncommand, mount, process, or task controls. `policy`, `deadline_ms`,\nand "
     "`output_limit` use the same bounded semantic contract as\n[`Self::submit_setup_prepare`]. The GIL is released "
     "only for the\nauthenticated IPC roundtrip."},
    {"submit_manifest_converge", VORN_KW(entry<m_submit_manifest_converge>), METH_VARARGS | METH_KEYWORDS,
     "submit_manifest_converge($self, workspace, manifest, *, deadline_ms, output_limit)\n--\n\nSubmit deterministic "
     "convergence of every stack declared in a legacy\nmanifest. The legacy TOML schema has no dependency relation, "
     "so the\ndaemon uses its canonical lexical stack order and accepts no root or\nDocker selector from Python."},
    {"submit_manifest_ensure", VORN_KW(entry<m_submit_manifest_ensure>), METH_VARARGS | METH_KEYWORDS,
     "submit_manifest_ensure($self, workspace, manifest, stack, *, deadline_ms, output_limit)\n--\n\nSubmit one "
     "bounded native ensure for an explicitly selected legacy\nmanifest stack. The manifest path is relative to "
     "workspace; the daemon\nderives every image/container detail and rejects unsupported fields."},
    {"submit_manifest_app_task", VORN_KW(entry<m_submit_manifest_app_task>), METH_VARARGS | METH_KEYWORDS,
     "submit_manifest_app_task($self, workspace, manifest, stack, task_name, *, deadline_ms, output_limit)\n--\n\n"
     "Submit one named task inside an already ensured supported manifest\nstack. The daemon re-reads the declaration "
     "and accepts no command or\ncontainer selector from Python."},
    {"setup_adopt", VORN_KW(entry<m_setup_adopt>), METH_VARARGS | METH_KEYWORDS,
     "setup_adopt($self, workspace, config_locator, *, policy, deadline_ms, output_limit, confirm)\n--\n\nConfirmed "
     "recovery of lost local registry ownership for an existing\nVorn-managed app. The daemon derives every Docker "
     "identity itself."},
    {"job_status", VORN_KW(entry<m_job_status>), METH_VARARGS | METH_KEYWORDS,
     "job_status($self, job_id)\n--\n\nReturn typed status for a daemon job. The GIL is released while the\nbounded "
     "authenticated IPC roundtrip is in flight."},
    {"jobs_json", entry<m_jobs_json>, METH_NOARGS,
     "jobs_json($self)\n--\n\nThe daemon's runner accounting (#358) as the JSON document that\n`vorn jobs --json` "
     "prints: capacity, lane load, and every queued,\nrunning and recently finished job with what it holds."},
    {"job_logs", VORN_KW(entry<m_job_logs>), METH_VARARGS | METH_KEYWORDS,
     "job_logs($self, job_id, *, after=0, limit=64)\n--\n\nReturn at most 256 cursor-addressed daemon log records. "
     "`next` can be\npassed as `after` on the next poll; `gap` reports evicted history."},
    {"cancel_job", VORN_KW(entry<m_cancel_job>), METH_VARARGS | METH_KEYWORDS,
     "cancel_job($self, job_id)\n--\n\nRequest cooperative cancellation of a daemon job. The eventual terminal\nstate "
     "remains observable through [`Self::job_status`]."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter's place makes state_dir read-only, so assigning to it raises
// AttributeError. The row of nulls ends the table.
PyGetSetDef kGetSet[] = {
    {"state_dir", get_state_dir, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Creates the type on the first call and returns the same object afterwards. On failure the result
// is null with the Python error set, and since the static stays null, the next call tries again.
// Call it with the interpreter lock held.
PyTypeObject* client_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(guarded_client_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc<std::string>)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {Py_tp_doc, const_cast<char*>("Client(state_dir)\n--\n\n")},
      {0, nullptr},
  };
  // The text before the last dot becomes `__module__` and the rest `__name__`. Instances are
  // allocated with the given size, so it must be that of ClientObject. Without Py_TPFLAGS_BASETYPE
  // Python code cannot subclass Client, and the immutable flag keeps its attributes from being
  // replaced.
  PyType_Spec spec{"vorn._native.Client", static_cast<int>(sizeof(ClientObject)), 0,
                   static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE), slots};
  // `spec` and `slots` may be locals, as they are read only during this call. The type goes on
  // pointing into kMethods and kGetSet, so those two must have static storage.
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return type;
}

}  // namespace vorn_native::module
