/*
 * Runs one tools/call request and shapes its reply. run_tool validates the params, offers the call
 * to the CI dispatcher first, and looks the name up in own_tools only when that gives neither a
 * reply nor an error. The own tools are closures that check the arguments, do their work and
 * render what comes back, ending in a ToolResult: a text and an error flag. From there result_json
 * builds a JSON value, while append_result_text writes the same shape straight into a string,
 * which relies on a success's text being finished JSON.
 */
#include "vorn_service/mcp/call.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "vorn_core/compose.hpp"
#include "vorn_core/json_writer.hpp"
#include "vorn_service/ci/json_generic.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"
#include "vorn_service/mcp/arguments.hpp"
#include "vorn_service/mcp/render.hpp"

namespace vorn_service::mcp {

namespace {

using nlohmann::json;
namespace args = arguments;

// Stands in for whatever the Compose parser reports: a caller learns that the document was
// refused, not why.
constexpr std::string_view kComposeInvalid = "Vorn Compose document is invalid or unsupported";

// One of the server's own tools: the arguments object in, the tool result out.
using Tool = std::function<ToolResult(const json& arguments, const backend::Backend& backend)>;

// The text is fixed here as JSON, because append_result_text later embeds it unchanged as a value.
// A success built from plain words would make that output invalid.
ToolResult succeeded(const json& value) { return ToolResult{vorn_core::json::dump_sorted(value), false}; }
ToolResult failed(std::string_view message) { return ToolResult{std::string(message), true}; }

// The value of a backend reply, or the one daemon-failure text.
template <class T, class Render>
ToolResult daemon_reply(backend::Result<T> reply, Render render) {
  // Whatever error the backend gave is dropped here; the caller sees one fixed text for each kind
  // of failure.
  if (!reply) return failed(kDaemonRequestFailed);
  return succeeded(render(std::move(*reply)));
}

// Checks the arguments, runs the backend operation with what the check gave,
// renders the reply.
template <class Check, class Operation, class Render>
ToolResult checked_call(const json& arguments, Check check, Operation operation, Render render) {
  // A failed check returns its own message before the operation runs, so bad arguments do not
  // reach the backend. The checked value is moved into the operation, so the renderer sees only
  // the reply.
  auto checked = check(arguments);
  if (!checked) return failed(checked.error());
  return daemon_reply(operation(std::move(*checked)), render);
}

// A submission is answered with the job's number alone; how the job went has to be read later
// through vorn_job_status and vorn_job_logs.
json submitted(std::string_view action, std::uint64_t job_id) {
  return json{{"action", action}, {"job_id", job_id}, {"submitted", true}};
}

// Makes the tool for an operation that answers with a job number. The closures keep action as a
// view, not a copy, so its characters must outlive the table, as the string literals in own_tools
// do.
template <class Check, class Submit>
Tool submit_tool(std::string_view action, Check check, Submit submit) {
  return [action, check, submit](const json& a, const backend::Backend& b) {
    return checked_call(
        a, check, [&](auto request) { return std::invoke(submit, b, std::move(request)); },
        [action](std::uint64_t id) { return submitted(action, id); });
  };
}

// operation is a pointer to a Backend member that std::invoke calls on a const backend, so it must
// be a const member taking a cursor and a limit.
template <class Operation, class Render>
Tool page_tool(Operation operation, Render render) {
  return [operation, render](const json& a, const backend::Backend& b) {
    return checked_call(
        a, args::registry_page_arguments,
        [&](args::Page p) { return std::invoke(operation, b, p.after, p.limit); }, render);
  };
}

// Like page_tool, but for one workspace, whose checked text becomes a filesystem path only here.
template <class Operation, class Render>
Tool preview_tool(Operation operation, Render render) {
  return [operation, render](const json& a, const backend::Backend& b) {
    return checked_call(
        a, args::setup_gc_preview_arguments,
        [&](args::WorkspacePage p) {
          return std::invoke(operation, b, std::filesystem::path(std::move(p.workspace)), p.after, p.limit);
        },
        render);
  };
}

// A checked candidate is a workspace and one token, so a tool made here acts on a single previewed
// item per call. Its renderer receives the backend's pair of flags.
template <class Operation, class Render>
Tool apply_tool(Operation operation, Render render) {
  return [operation, render](const json& a, const backend::Backend& b) {
    return checked_call(
        a, args::setup_gc_apply_arguments,
        [&](args::Candidate c) {
          return std::invoke(operation, b, std::filesystem::path(std::move(c.workspace)), std::move(c.token));
        },
        render);
  };
}

Tool bare_tool(std::string_view name, auto operation, auto render) {
  return [name, operation, render](const json& a, const backend::Backend& b) {
    // Only the error matters: a passed check has no value to hand on to the operation.
    if (auto none = args::no_arguments(a, name); !none) return failed(none.error());
    return daemon_reply(std::invoke(operation, b), render);
  };
}

// Works on the given text without a backend. Bad arguments get the check's own message, a refused
// document the fixed one.
ToolResult compose_plan(const json& arguments) {
  auto document = args::compose_plan_request(arguments);
  if (!document) return failed(document.error());
  auto plan = vorn_core::compose::parse_and_plan_compose_yaml(*document);
  if (!plan) return failed(kComposeInvalid);
  return succeeded(render::compose_plan_json(std::move(*plan)));
}

// Does not fit checked_call: a failure here answers kSetupPlanFailed, where daemon_reply would
// answer kDaemonRequestFailed.
ToolResult setup_plan(const json& arguments, const backend::Backend& b) {
  auto request = args::setup_plan_request(arguments);
  if (!request) return failed(request.error());
  auto plan = b.setup_plan(std::move(request->workspace), std::move(request->locator), request->policy);
  if (!plan) return failed(kSetupPlanFailed);
  return succeeded(render::setup_plan_json(std::move(*plan)));
}

// The keys are views of string literals, which live as long as the program. A name added here also
// needs an entry in tools_list, spelled the same, or clients will not see the tool.
const std::unordered_map<std::string_view, Tool>& own_tools() {
  using B = backend::Backend;
  // Built on the first call and shared afterwards; C++ guarantees a single initialisation even
  // when several threads arrive at once.
  static const std::unordered_map<std::string_view, Tool> table = {
      {"vorn_status", bare_tool("vorn_status", &B::status, render::status_json)},
      {"vorn_jobs", bare_tool("vorn_jobs", &B::jobs, [](json view) { return view; })},
      {"vorn_doctor", bare_tool("vorn_doctor", &B::doctor, render::doctor_json)},
      {"vorn_registry_resources", page_tool(&B::registry_resources, render::resource_page_json)},
      {"vorn_setup_ensure_events", page_tool(&B::setup_ensure_events, render::setup_ensure_event_page_json)},
      {"vorn_setup_gc_preview", preview_tool(&B::setup_gc_preview, render::setup_gc_preview_json)},
      {"vorn_manifest_volume_gc_preview",
       preview_tool(&B::manifest_volume_gc_preview, render::manifest_volume_gc_preview_json)},
      {"vorn_manifest_volume_gc_apply", apply_tool(&B::manifest_volume_gc_apply, render::setup_gc_apply_json)},
      {"vorn_manifest_volume_release_preview",
       preview_tool(&B::manifest_volume_release_preview, render::manifest_volume_gc_preview_json)},
      {"vorn_manifest_volume_release_apply",
       apply_tool(&B::manifest_volume_release_apply, render::setup_gc_apply_json)},
      {"vorn_setup_reconcile_preview", preview_tool(&B::setup_reconcile_preview, render::setup_reconcile_preview_json)},
      {"vorn_setup_reconcile_repair_missing",
       apply_tool(&B::setup_reconcile_repair_missing, render::setup_reconcile_repair_missing_json)},
      {"vorn_setup_gc_apply", apply_tool(&B::setup_gc_apply, render::setup_gc_apply_json)},
      {"vorn_setup_stop_retired", apply_tool(&B::setup_stop_retired, render::setup_stop_retired_json)},
      {"vorn_setup_done",
       [](const json& a, const B& b) {
         return checked_call(
             a, args::setup_done_arguments,
             [&](std::string workspace) { return b.setup_done(std::move(workspace)); }, render::setup_done_json);
       }},
      {"vorn_setup_adopt",
       [](const json& a, const B& b) {
         // The backend's boolean is reported, not judged: adopted false still goes out as a
         // success.
         return checked_call(
             a, args::setup_adopt_arguments,
             [&](executors::SetupAdoptRequest r) { return b.setup_adopt(std::move(r)); },
             [](bool adopted) { return json{{"action", "setup_adopt"}, {"adopted", adopted}}; });
       }},
      {"vorn_job_status",
       [](const json& a, const B& b) {
         return checked_call(
             a, args::job_id_arguments, [&](std::uint64_t id) { return b.job_status(id); }, render::job_json);
       }},
      {"vorn_job_logs",
       [](const json& a, const B& b) {
         return checked_call(
             a, args::job_logs_arguments,
             [&](args::JobLogsArguments l) { return b.job_logs(l.job_id, l.after, l.limit); }, render::log_page_json);
       }},
      {"vorn_job_cancel",
       [](const json& a, const B& b) {
         // Spelled out because the reply repeats the job's id, which checked_call would not pass
         // to a renderer. cancel_requested says that the request was accepted, not that the job
         // has stopped.
         auto id = args::job_id_arguments(a);
         if (!id) return failed(id.error());
         if (!b.cancel_job(*id)) return failed(kDaemonRequestFailed);
         return succeeded(json{{"cancel_requested", true}, {"job_id", *id}});
       }},
      {"vorn_setup_plan", setup_plan},
      {"vorn_compose_plan", [](const json& a, const B&) { return compose_plan(a); }},
      {"vorn_setup_prepare", submit_tool("setup_prepare", args::setup_prepare_request, &B::submit_setup_prepare)},
      {"vorn_setup_ensure", submit_tool("setup_ensure", args::setup_ensure_request, &B::submit_setup_ensure)},
      {"vorn_manifest_ensure",
       submit_tool("manifest_ensure", args::manifest_ensure_request, &B::submit_manifest_ensure)},
      {"vorn_manifest_converge",
       submit_tool("manifest_converge", args::manifest_converge_request, &B::submit_manifest_converge)},
      {"vorn_manifest_app_task",
       submit_tool("manifest_app_task", args::manifest_app_task_request, &B::submit_manifest_app_task)},
      {"vorn_setup_task", submit_tool("setup_task", args::setup_task_request, &B::submit_setup_task)},
      {"vorn_setup_app_task", submit_tool("setup_app_task", args::setup_app_task_request, &B::submit_setup_app_task)},
  };
  return table;
}

}  // namespace

json tool_success(json value) {
  // Must come before value is moved into structuredContent below, or the text would be written
  // from an emptied value.
  std::string text = vorn_core::json::dump_sorted(value);
  json content = json::array();
  content.push_back(json{{"type", "text"}, {"text", std::move(text)}});
  json out = json::object();
  out["content"] = std::move(content);
  out["isError"] = false;
  out["structuredContent"] = std::move(value);
  return out;
}

// An error leaves structuredContent out altogether instead of setting it to null.
json tool_error(std::string_view message) {
  json content = json::array();
  content.push_back(json{{"type", "text"}, {"text", message}});
  json out = json::object();
  out["content"] = std::move(content);
  out["isError"] = true;
  return out;
}

// Gives the reply as a JSON value, at the price of parsing a success's text and writing it again;
// result_text avoids both.
json call_tool(std::optional<json> params, const backend::Backend& backend) {
  return result_json(run_tool(std::move(params), backend));
}

// The checks go from the outside in and the first failure picks the message: params with a numeric
// name and an unknown key are answered about the name.
ToolResult run_tool(std::optional<json> params, const backend::Backend& backend) {
  if (!params || !params->is_object()) return failed("tools/call params must be an object");
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return failed("tools/call requires a string tool name");
  for (auto it = params->begin(); it != params->end(); ++it)
    if (it.key() != "name" && it.key() != "arguments") return failed("unsupported tools/call parameter");
  // A missing arguments member counts as an empty object, so a tool can be called by name alone.
  // An explicit null is not an object and is refused.
  json arguments = json::object();
  if (const auto given = params->find("arguments"); given != params->end()) {
    if (!given->is_object()) return failed("tool arguments must be an object");
    arguments = std::move(*given);
  }
  const std::string tool = name->get<std::string>();
  {
    // The CI dispatcher sees the name first, so one that it answers hides an own tool of the same
    // name. arguments is not moved, because the own tool still needs it, and the block ends the
    // use of ci before that tool runs.
    const auto ci = backend.ci();
    auto outcome = ci::mcp::call(tool, arguments, *ci);
    // The CI reply already is the compact text of its value, keys in order.
    if (auto* reply = std::get_if<ci::mcp::Reply>(&outcome)) return ToolResult{std::move(reply->text), false};
    if (auto* error = std::get_if<ci::mcp::ToolError>(&outcome)) return failed(error->text);
  }
  const auto& table = own_tools();
  const auto found = table.find(tool);
  if (found == table.end()) return failed("unknown Vorn MCP tool");
  return found->second(arguments, backend);
}

json result_json(const ToolResult& result) {
  if (result.is_error) return tool_error(result.text);
  // The text is a compact text in key order, which writing its value back
  // gives again.
  auto value = ci::json::parse_generic(result.text);
  // If a success's text does not parse, a null value takes its place and the reply still counts as
  // a success.
  return tool_success(value ? std::move(*value) : json());
}

// For result_text this is only a reservation, so a low estimate costs a reallocation and nothing
// more. A success with 100 bytes of text gets 200 + 100 + 96 = 396, an error of that length 296.
std::size_t result_text_room(const ToolResult& result) {
  // The content's text with an escape for every other byte, and a success's
  // structured content, the text once more as it stands.
  return 2 * result.text.size() + (result.is_error ? 0 : result.text.size()) + 96;
}

// Appends and keeps what out already holds. The members are written in key order, so that the
// output matches the sorted form of the value from result_json.
void append_result_text(std::string& out, const ToolResult& result) {
  out += R"({"content":[{"text":)";
  // The text sits inside a JSON string here and needs escaping. The literals around it hold no
  // quotes for it, so append_string has to write them.
  vorn_core::json::append_string(out, result.text);
  out += R"(,"type":"text"}],"isError":)";
  if (result.is_error) {
    out += "true}";
    return;
  }
  out += R"(false,"structuredContent":)";
  // Goes in raw, as a value and not as a string; nothing here checks that it is JSON.
  out += result.text;
  out += '}';
}

std::string result_text(const ToolResult& result) {
  std::string out;
  out.reserve(result_text_room(result));
  append_result_text(out, result);
  return out;
}

}  // namespace vorn_service::mcp
