/*
 * Converts runner actions, widget commands and whole CI requests between C++ variants and JSON
 * objects that carry a tag member naming the alternative. Writing takes the tag from the variant's
 * index in a name table, then a visitor adds the fields of that alternative. Reading goes the
 * other way: json::read_tagged turns the tag into an index, a switch picks the alternative, and
 * read_fields hands its members to a lambda that fills it. A CI request can hold a runner action
 * or a widget command, so its writer and reader call theirs. Variant order, name tables and case
 * labels must therefore agree.
 */
#include "vorn_service/ci/request.hpp"

#include "vorn_base/overloaded.hpp"

namespace vorn_service::ci::wire {
namespace {

using json::Source;
using json::Value;

// The members of a tagged record are collected before its fields are read, so
// field faults carry no position.
constexpr Source kFieldSource = Source::Collected;

// Reads the members left beside the tag. The position of a name in names is the index that field
// receives, and required lists positions in that same array, so reordering names means changing
// both the lambda and the required list. The lambda writes straight into the caller's record,
// which may be half filled when an error comes back; callers then return the error and drop the
// record.
json::Read<void> read_fields(const json::Tagged& t, std::span<const std::string_view> names,
                             std::span<const std::size_t> required, const json::FieldFn& field) {
  const json::Shape shape{"", names, true, false, {}};
  auto seen = json::visit_members(t.rest, shape, required, field);
  // The value that visit_members yields on success is not needed, as the field callback has
  // already stored the data; only the error is passed on.
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

// This and the two helpers below fix the source to kFieldSource, so they suit only members that
// read_fields delivers, not a value read directly from the input.
json::Read<std::optional<std::string>> opt_string(const Value& v) {
  return json::get_opt_string(v, kFieldSource);
}

json::Read<std::optional<std::uint64_t>> opt_usize(const Value& v) {
  return json::get_optional<std::uint64_t>(v, kFieldSource, json::get_usize);
}

json::Read<std::optional<std::uint64_t>> opt_u64(const Value& v) {
  return json::get_opt_u64(v, kFieldSource);
}



using vorn_base::Overloaded;

// Field list for a record whose sole member is the run.
constexpr std::string_view kRun[] = {"run"};
// Marks position 0 of a names array as required. It serves every record whose single mandatory
// field is listed first, so that field has to stay at the front of its array.
constexpr std::size_t kFirst[] = {0};

}  // namespace

// ---- runner actions ----

std::string_view action_name(const RunnerAction& a) { return kRunnerActionNames[a.value.index()]; }

// Writes into the caller's writer instead of returning text, so the same code produces a
// standalone action and one nested inside a CI request. The tag goes out before the fields.
void write(json::Writer& w, const RunnerAction& a) {
  w.begin_object();
  w.field("action");
  w.string(action_name(a));
  std::visit(Overloaded{[&](const RunnerAction::SetLimit& s) {
                          w.field("limit");
                          w.u64(s.limit);
                        },
                        [&](const RunnerAction::PruneCache& p) {
                          // Both keys are written whether or not their optionals hold a value.
                          w.field("older_than_secs");
                          w.nullable(p.older_than_secs);
                          w.field("max_bytes");
                          w.nullable(p.max_bytes);
                        },
                        [](const auto&) {}},
             a.value);
  w.end_object();
}

std::string to_compact(const RunnerAction& a) {
  json::Writer w;
  write(w, a);
  return w.take();
}

// The case numbers are positions in kRunnerActionNames, the same positions action_name uses when
// writing. Inserting a name anywhere but at the end shifts every later case.
json::Read<RunnerAction> read_runner_action(const Value& v, Source src) {
  auto t = json::read_tagged(v, src, "action", "internally tagged enum RunnerAction", kRunnerActionNames);
  if (!t) return std::unexpected(std::move(t.error()));
  switch (t->variant) {
    case 0: return RunnerAction{RunnerAction::List{}};
    case 1: return RunnerAction{RunnerAction::Drain{}};
    case 2: return RunnerAction{RunnerAction::Resume{}};
    case 3: {
      static constexpr std::string_view names[] = {"limit"};
      RunnerAction::SetLimit s;
      // The one field is required, so the callback can ignore the index it is given.
      auto r = read_fields(*t, names, kFirst,
                           [&](std::size_t, const Value& x) { return json::set(s.limit, json::get_usize(x, kFieldSource)); });
      if (!r) return std::unexpected(std::move(r.error()));
      return RunnerAction{s};
    }
    case 4: {
      static constexpr std::string_view names[] = {"older_than_secs", "max_bytes"};
      RunnerAction::PruneCache p;
      auto r = read_fields(*t, names, {}, [&](std::size_t k, const Value& x) {
        // Both members have the same type, so the conditional yields a reference to the chosen one
        // and set writes into p itself. Index 0 is older_than_secs and index 1 is max_bytes,
        // following names.
        return json::set(k == 0 ? p.older_than_secs : p.max_bytes, opt_u64(x));
      });
      if (!r) return std::unexpected(std::move(r.error()));
      return RunnerAction{p};
    }
    case 5: return RunnerAction{RunnerAction::CacheUsage{}};
    // Takes index 6 and anything above it, so a name appended to the table without its own case
    // would be read as ClearCache.
    default: return RunnerAction{RunnerAction::ClearCache{}};
  }
}

std::expected<RunnerAction, std::string> runner_action_from_text(std::string_view text) {
  // Text that is empty or only whitespace is replaced by an empty object, so it reaches
  // read_runner_action as an object without a tag instead of failing as malformed JSON. For
  // example, " \n" has no other character and becomes "{}", while " {" finds one at position 1 and
  // is passed on unchanged.
  bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  return json::read_text<RunnerAction>(blank ? std::string_view("{}") : text, read_runner_action);
}

std::expected<RunnerAction, std::string> runner_action_from_value(const nlohmann::json& value) {
  // A null is treated like blank text above and becomes an empty object. Any other value is copied
  // by the conditional, so the caller's value is left untouched.
  return json::read_collected<RunnerAction>(json::from_generic(value.is_null() ? nlohmann::json::object() : value),
                                            read_runner_action);
}

// ---- widget commands ----

void write(json::Writer& w, const WidgetCommand& c) {
  w.begin_object();
  w.field("command");
  w.string(kWidgetCommandNames[c.value.index()]);
  std::visit(Overloaded{[&](const WidgetCommand::Open& o) {
                          w.field("path");
                          w.string(o.path);
                        },
                        [&](const WidgetCommand::OpenExternal& o) {
                          w.field("url");
                          w.string(o.url);
                        },
                        [](const auto&) {}},
             c.value);
  w.end_object();
}

json::Read<WidgetCommand> read_widget_command(const Value& v, Source src) {
  auto t = json::read_tagged(v, src, "command", "internally tagged enum WidgetCommand", kWidgetCommandNames);
  if (!t) return std::unexpected(std::move(t.error()));
  switch (t->variant) {
    case 0: return WidgetCommand{WidgetCommand::Toggle{}};
    case 1: return WidgetCommand{WidgetCommand::Show{}};
    // Both commands carry one required string and differ only in its key, so they share the
    // reading code. The variant index picks the key list here and the resulting type below.
    case 2:
    case 3: {
      static constexpr std::string_view path[] = {"path"};
      static constexpr std::string_view url[] = {"url"};
      std::string text;
      // The two arrays have equal length and so the same type, which lets the conditional yield an
      // array that converts to a span.
      auto r = read_fields(*t, t->variant == 2 ? path : url, kFirst,
                           [&](std::size_t, const Value& x) { return json::set(text, json::get_string(x, kFieldSource)); });
      if (!r) return std::unexpected(std::move(r.error()));
      if (t->variant == 2) return WidgetCommand{WidgetCommand::Open{std::move(text)}};
      return WidgetCommand{WidgetCommand::OpenExternal{std::move(text)}};
    }
    default: return WidgetCommand{WidgetCommand::Quit{}};
  }
}

// ---- the CI request ----

std::string_view op_name(const CiRequest& r) { return kCiRequestOps[r.value.index()]; }

// Fields go out in a fixed order after the tag. Optional fields keep their key even when unset, so
// the set of keys for a given operation does not vary.
std::string to_compact(const CiRequest& r) {
  json::Writer w;
  w.begin_object();
  w.field("op");
  w.string(op_name(r));
  // Unlike the visitors above, this one has no catch-all, so adding an alternative to CiRequest
  // fails to compile until its fields are written here.
  std::visit(Overloaded{
                 [&](const CiRequest::Submit& s) {
                   w.field("request");
                   write(w, s.request);
                 },
                 [&](const CiRequest::List& l) {
                   w.field("workspace");
                   w.nullable(l.workspace);
                   w.field("state");
                   if (l.state) w.string(to_word(*l.state));
                   else w.null();
                   w.field("limit");
                   w.nullable(l.limit);
                 },
                 [&](const CiRequest::Show& s) {
                   w.field("run");
                   w.string(s.run);
                   w.field("tree");
                   // Tests presence, not the value: a tree set to false is written as false, and
                   // only an unset one becomes null.
                   if (s.tree) w.boolean(*s.tree);
                   else w.null();
                 },
                 [&](const CiRequest::Logs& l) {
                   w.field("run");
                   w.string(l.run);
                   w.field("job");
                   w.nullable(l.job);
                   w.field("section");
                   w.nullable(l.section);
                   w.field("since_seq");
                   w.nullable(l.since_seq);
                   w.field("limit");
                   w.nullable(l.limit);
                   w.field("max_bytes");
                   w.nullable(l.max_bytes);
                 },
                 [&](const CiRequest::Cancel& c) {
                   w.field("run");
                   w.string(c.run);
                 },
                 [&](const CiRequest::Retry& r2) {
                   w.field("run");
                   w.string(r2.run);
                   w.field("job");
                   w.nullable(r2.job);
                 },
                 [&](const CiRequest::Report& r2) {
                   w.field("run");
                   w.string(r2.run);
                   w.field("tail");
                   w.nullable(r2.tail);
                 },
                 [&](const CiRequest::Runners& r2) {
                   w.field("action");
                   // The nested object has its own "action" key, so the outer "action" holds an
                   // object and the inner one holds the name.
                   write(w, r2.action);
                 },
                 [&](const CiRequest::WidgetHello& h) {
                   w.field("pid");
                   w.u64(h.pid);
                   w.field("session");
                   w.string(h.session);
                   // The key differs from the member name because explicit is a reserved word in
                   // C++.
                   w.field("explicit");
                   w.boolean(h.explicit_start);
                 },
                 [&](const CiRequest::WidgetPoll& p) {
                   w.field("pid");
                   w.u64(p.pid);
                 },
                 [&](const CiRequest::WidgetDismiss& d) {
                   w.field("session");
                   w.string(d.session);
                 },
                 [&](const CiRequest::WidgetCommandOp& c) {
                   w.field("command");
                   write(w, c.command);
                 },
                 [&](const CiRequest::UiGrant& g) {
                   w.field("path");
                   w.nullable(g.path);
                 },
             },
             r.value);
  w.end_object();
  return w.take();
}

json::Read<CiRequest> read_ci_request(const Value& v, Source src) {
  auto t = json::read_tagged(v, src, "op", "internally tagged enum CiRequest", kCiRequestOps);
  if (!t) return std::unexpected(std::move(t.error()));
  constexpr Source fs = kFieldSource;
  // Joins the outcome of reading the fields with the record they were read into. The record must
  // come in by reference: arguments may be evaluated in any order, so a by-value copy could be
  // taken before read_fields had filled it. It is moved from only after the result is known to be
  // good.
  auto done = [](json::Read<void>&& r, auto&& value) -> json::Read<CiRequest> {
    if (!r) return std::unexpected(std::move(r.error()));
    return CiRequest{std::move(value)};
  };
  switch (t->variant) {
    case 0: {
      static constexpr std::string_view names[] = {"request"};
      CiRequest::Submit s;
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t, const Value& x) { return json::set(s.request, read_submit_request(x, fs)); }),
                  s);
    }
    case 1: {
      static constexpr std::string_view names[] = {"workspace", "state", "limit"};
      CiRequest::List l;
      // The empty required list lets a request with nothing but the tag through.
      return done(read_fields(*t, names, {},
                              [&](std::size_t k, const Value& x) -> json::Read<void> {
                                if (k == 0) return json::set(l.workspace, opt_string(x));
                                if (k == 1) return json::set(l.state, json::get_optional<RunState>(x, fs, read_run_state));
                                return json::set(l.limit, opt_usize(x));
                              }),
                  l);
    }
    case 2: {
      static constexpr std::string_view names[] = {"run", "tree"};
      CiRequest::Show s;
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t k, const Value& x) -> json::Read<void> {
                                if (k == 0) return json::set(s.run, json::get_string(x, fs));
                                return json::set(s.tree, json::get_optional<bool>(x, fs, json::get_bool));
                              }),
                  s);
    }
    case 3: {
      static constexpr std::string_view names[] = {"run", "job", "section", "since_seq", "limit", "max_bytes"};
      CiRequest::Logs l;
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t k, const Value& x) -> json::Read<void> {
                                // The indices follow names, so "since_seq" arrives as 3 and goes
                                // through opt_u64, while "limit" as 4 and "max_bytes" as 5 go
                                // through opt_usize.
                                switch (k) {
                                  case 0: return json::set(l.run, json::get_string(x, fs));
                                  case 1: return json::set(l.job, opt_string(x));
                                  case 2: return json::set(l.section, opt_string(x));
                                  case 3: return json::set(l.since_seq, opt_u64(x));
                                  case 4: return json::set(l.limit, opt_usize(x));
                                  default: return json::set(l.max_bytes, opt_usize(x));
                                }
                              }),
                  l);
    }
    case 4: {
      CiRequest::Cancel c;
      return done(read_fields(*t, kRun, kFirst,
                              [&](std::size_t, const Value& x) { return json::set(c.run, json::get_string(x, fs)); }),
                  c);
    }
    case 5: {
      static constexpr std::string_view names[] = {"run", "job"};
      CiRequest::Retry r;
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t k, const Value& x) -> json::Read<void> {
                                if (k == 0) return json::set(r.run, json::get_string(x, fs));
                                return json::set(r.job, opt_string(x));
                              }),
                  r);
    }
    case 6: {
      static constexpr std::string_view names[] = {"run", "tail"};
      CiRequest::Report r;
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t k, const Value& x) -> json::Read<void> {
                                if (k == 0) return json::set(r.run, json::get_string(x, fs));
                                return json::set(r.tail, opt_usize(x));
                              }),
                  r);
    }
    case 7: {
      static constexpr std::string_view names[] = {"action"};
      CiRequest::Runners r;
      // Passes the collected source down, since the nested action is itself a member that was
      // gathered before being read.
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t, const Value& x) { return json::set(r.action, read_runner_action(x, fs)); }),
                  r);
    }
    case 8: {
      static constexpr std::string_view names[] = {"pid", "session", "explicit"};
      // All three fields are mandatory here, so kFirst would not be enough.
      static constexpr std::size_t all[] = {0, 1, 2};
      CiRequest::WidgetHello h;
      return done(read_fields(*t, names, all,
                              [&](std::size_t k, const Value& x) -> json::Read<void> {
                                if (k == 0) return json::set(h.pid, json::get_u32(x, fs));
                                if (k == 1) return json::set(h.session, json::get_string(x, fs));
                                return json::set(h.explicit_start, json::get_bool(x, fs));
                              }),
                  h);
    }
    case 9: {
      static constexpr std::string_view names[] = {"pid"};
      CiRequest::WidgetPoll p;
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t, const Value& x) { return json::set(p.pid, json::get_u32(x, fs)); }),
                  p);
    }
    case 10: {
      static constexpr std::string_view names[] = {"session"};
      CiRequest::WidgetDismiss d;
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t, const Value& x) { return json::set(d.session, json::get_string(x, fs)); }),
                  d);
    }
    case 11: {
      static constexpr std::string_view names[] = {"command"};
      CiRequest::WidgetCommandOp c;
      return done(read_fields(*t, names, kFirst,
                              [&](std::size_t, const Value& x) { return json::set(c.command, read_widget_command(x, fs)); }),
                  c);
    }
    // Takes index 12 and above. The path is optional, so no position is marked as required.
    default: {
      static constexpr std::string_view names[] = {"path"};
      CiRequest::UiGrant g;
      return done(read_fields(*t, names, {},
                              [&](std::size_t, const Value& x) { return json::set(g.path, opt_string(x)); }),
                  g);
    }
  }
}

// Blank text gets no substitute object here, unlike in runner_action_from_text; it goes to the
// JSON reader as it is.
std::expected<CiRequest, std::string> ci_request_from_text(std::string_view text) {
  return json::read_text<CiRequest>(text, read_ci_request);
}

}  // namespace vorn_service::ci::wire
