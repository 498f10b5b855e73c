// The flat reader of act's lines against the full JSON reader: over the
// fixture corpus, hand-written edge cases and a few thousand mutations of
// them, both give the same answer for every line, and the ordinary lines of
// the corpus are read without the full reader.

#include "vorn_service/ci/act_line.hpp"

#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "act_fixture.hpp"
#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::model::act_line {
namespace {

// The fields as values, to compare and to show.
struct Owned {
  std::string msg;
  std::optional<std::string> job, job_id, matrix, stage, step;
  // The count is kept beside the joined text because [] and [""] both join to an empty string and
  // only 0 against 1 tells them apart.
  std::optional<std::pair<std::size_t, std::string>> step_id, step_id_lower;
  std::optional<ItemConclusion> step_result, job_result;
  std::optional<std::uint64_t> execution_time;
  bool raw_output = false;
  // The defaulted comparison takes in every member, so a field added here is compared without
  // further work, but it must also be filled in owned() and printed in show().
  bool operator==(const Owned&) const = default;
};

// A string_view owns nothing and the readers reuse their buffers, so the text is copied out. A
// missing value stays missing and does not turn into an empty string.
std::optional<std::string> own(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::pair<std::size_t, std::string>> own(const std::optional<StepIds>& v) {
  if (!v) return std::nullopt;
  return std::pair{v->count, std::string(v->joined)};
}

// A null pointer means the line is not an act line and becomes nullopt, which differs from an
// Owned with nothing set, as "{}" gives. Call it before the same reader takes its next line.
std::optional<Owned> owned(const Fields* f) {
  if (!f) return std::nullopt;
  Owned o;
  o.msg = f->msg;
  o.job = own(f->job);
  o.job_id = own(f->job_id);
  // The compact text tells 18 from 18.0; the type name, signed from unsigned.
  if (f->matrix) o.matrix = json::dump_sorted(*f->matrix) + " " + f->matrix->type_name();
  o.stage = own(f->stage);
  o.step = own(f->step);
  o.step_id = own(f->step_id);
  o.step_id_lower = own(f->step_id_lower);
  o.step_result = f->step_result;
  o.job_result = f->job_result;
  o.execution_time = f->execution_time;
  o.raw_output = f->raw_output;
  return o;
}

// Strings are shown in quotes and missing ones as a bare dash, so a failure message tells an empty
// job from no job.
std::string show(const std::optional<Owned>& o) {
  if (!o) return "not an act line";
  auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
  auto ids = [](const std::optional<std::pair<std::size_t, std::string>>& s) {
    return s ? fmt::format("{}:\"{}\"", s->first, s->second) : std::string("-");
  };
  // Conclusions are printed as their enum numbers, which is enough to see that two differ.
  auto word = [](const std::optional<ItemConclusion>& c) {
    return c ? std::to_string(static_cast<int>(*c)) : std::string("-");
  };
  return fmt::format("msg \"{}\" job {} jobID {} matrix {} stage {} step {} stepID {} stepid {} stepResult {} "
                     "jobResult {} executionTime {} raw_output {}",
                     o->msg, opt(o->job), opt(o->job_id), opt(o->matrix), opt(o->stage), opt(o->step), ids(o->step_id),
                     ids(o->step_id_lower), word(o->step_result), word(o->job_result),
                     o->execution_time ? std::to_string(*o->execution_time) : "-", o->raw_output);
}

// Both readers keep their buffers and matrices from line to line, as a run's
// parser does, so a line is also read after every line before it.
struct Pair {
  // There are two separate readers, so what one keeps from earlier lines cannot affect the other's
  // answer.
  Reader flat;
  Reader full;

  // The flat reader's path for the line, after checking the answers agree.
  Path expect_same(std::string_view line) {
    // The fields are copied and the path is taken directly after the flat read, before that reader
    // sees another line. The full reading then runs on its own object.
    const auto a = owned(flat.read(line));
    const Path path = flat.last_path();
    const auto b = owned(full.read_full(line));
    // The message carries the line and both readings, since a mismatch in a mutated line could not
    // be found from the test name alone.
    EXPECT_EQ(a, b) << "line: " << line << "\n flat: " << show(a) << "\n full: " << show(b);
    return path;
  }
};

// Only the .jsonl fixtures are taken; the .txt job lists in the same directory are not log lines.
std::vector<std::string> corpus_lines() {
  std::vector<std::filesystem::path> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(VORN_SOURCE_DIR) + "/vorn-service/ci/tests/fixtures/act"))
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  // A directory is listed in no specified order. Sorting fixes the order of the lines, on which
  // mutated() depends because it picks its seeds by index.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& f : files) {
    const std::string text = model::testing::act_fixture(f.filename().string());
    for (std::size_t from = 0; from < text.size();) {
      // A last line without a newline runs to the end of the text, and a final newline adds no
      // empty line after it. The newline itself is dropped here, while feed_fixture passes it on;
      // a carriage return stays in the line.
      std::size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(from, nl - from));
      from = nl + 1;
    }
  }
  return lines;
}

TEST(CiActLine, TheCorpusReadsAlikeAndItsActLinesFlat) {
  Pair readers;
  std::size_t objects = 0;
  for (const auto& line : corpus_lines()) {
    const Path path = readers.expect_same(line);
    // Every act line of the corpus (an object that the full reader takes)
    // is read without it.
    const bool object = !line.empty() && line.front() == '{';
    // The line is read in full once more to learn whether it is an act line at all. Objects that
    // the full reader refuses may take either path.
    if (object && readers.full.read_full(line)) {
      ++objects;
      EXPECT_EQ(path, Path::flat) << line;
    }
  }
  // Without a lower bound the test would pass on an empty corpus, as the loop would then check
  // nothing.
  EXPECT_GT(objects, 50u);
}

// A line with the two things expected of it: whether the full reader accepts it, and which path
// the flat reader takes. They are independent, since the flat reader can refuse a line by itself
// as well as accept one.
struct Edge {
  std::string line;
  bool readable;
  Path path;
};

std::vector<Edge> edge_cases() {
  // A value `n` arrays deep; the line's object is one level more.
  auto nested = [](std::size_t n) { return std::string(n, '[') + "0" + std::string(n, ']'); };
  // Flat means that the full reader was not needed, whatever the answer: {"msg":null} is refused
  // on this path, and so is an executionTime of 18446744073709551616, one more than 64 bits hold.
  constexpr auto F = Path::flat;
  constexpr auto J = Path::full;
  // Bad UTF-8 depends on where it stands: inside a value the line is refused flat, inside a key it
  // goes to the full reader. A broken escape or a raw control character in a string goes to the
  // full reader too. When the flat reader changes, a row whose path moves but whose answer stays
  // is a matter of speed, while a changed answer changes what a run shows.
  return {
      // Strings and escapes.
      {R"({"msg":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00 \u0000"})", true, F},
      {"{\"msg\":\"caf\xC3\xA9 \xE2\xAD\x90 \xF0\x9F\x98\x80\",\"job\":\"\xE2\x80\x83j\xC2\xA0\"}", true, F},
      {R"({"msg":"\ud83d"})", false, J},
      {R"({"msg":"\ude00"})", false, J},
      {R"({"msg":"\ud83d\u0041"})", false, J},
      {R"({"msg":"\ud83dx"})", false, J},
      {R"({"msg":"\x41"})", false, J},
      {R"({"msg":"\u00g1"})", false, J},
      {R"({"msg":"\u00e"})", false, J},
      {"{\"msg\":\"a\tb\"}", false, J},
      {std::string("{\"msg\":\"a\0b\"}", 13), false, J},
      {"{\"msg\":\"\xC3\"}", false, F},
      {"{\"msg\":\"\xC0\xAF\"}", false, F},
      {"{\"msg\":\"\xED\xA0\x80\"}", false, F},
      {"{\"msg\":\"\xF4\x90\x80\x80\"}", false, F},
      {"{\"msg\":\"\xFF\"}", false, F},
      {"{\"level\":\"\xC3\",\"msg\":\"x\"}", false, F},
      {"{\"msg\":\"x\",\"caf\xC3\xA9\":1}", true, J},
      {"{\"msg\":\"x\",\"ca\xC3\":1}", false, J},
      {"{\"msg\":\"x\"}\xC3\xA9", false, J},
      {R"({"msg":"x","stepID":["a\u002fb","c"],"stepid":["\"",""]})", true, F},
      // Keys: exact, repeated, escaped.
      {R"({"msg":"a","msg":"b"})", false, F},
      {R"({"job":"a","level":"x","job":null})", false, F},
      {R"({"level":"a","level":{"deep":[1]},"msg":"m"})", true, F},
      {R"({"MSG":"x","Job":"j","jobid":"j"})", true, F},
      {R"({"m\u0073g":"x"})", true, J},
      {R"({"m\u0073g":"x","msg":"y"})", false, J},
      {R"({"le\"vel":"x","msg":"y"})", true, J},
      // Types of the members.
      {R"({"msg":null})", false, F},
      {R"({"msg":5})", false, F},
      {R"({"msg":true})", false, F},
      {R"({"msg":[]})", false, F},
      {R"({"msg":{}})", false, F},
      {R"({"msg":nul})", false, F},
      {R"({"job":5,"msg":"m"})", false, F},
      {R"({"job":null,"jobID":null,"stage":null,"step":null,"matrix":null,"stepID":null,"stepid":null})", true, F},
      {R"({"job":true})", false, F},
      {R"({"job":nulls})", false, J},
      {R"({"stepID":[1]})", false, F},
      {R"({"stepID":["a",1]})", false, F},
      {R"({"stepID":"x"})", false, F},
      {R"({"stepID":[],"stepid":[""]})", true, F},
      {R"({"stepID":["a",]})", false, J},
      {R"({"stepID":["a" "b"]})", false, J},
      {R"({"stepResult":{"success":null},"jobResult":"weird"})", true, F},
      {R"({"stepResult":{ "skipped" : null }})", true, F},
      {R"({"stepResult":{"success":1}})", false, F},
      {R"({"stepResult":{}})", false, F},
      {R"({"stepResult":{"a":null,"b":null}})", false, F},
      {R"({"stepResult":{"a":null,"a":null}})", false, F},
      {R"({"stepResult":{"a":null,}})", false, F},
      {R"({"stepResult":{"su\u0063cess":null}})", true, F},
      {R"({"stepResult":["success"]})", false, F},
      {R"({"stepResult":5})", false, F},
      {R"({"jobResult":"cancelled","stepResult":"skipped"})", true, F},
      {R"({"executionTime":0})", true, F},
      {R"({"executionTime":18446744073709551615})", true, F},
      {R"({"executionTime":18446744073709551616})", false, F},
      {R"({"executionTime":99999999999999999999999999})", false, F},
      {R"({"executionTime":-1})", false, F},
      {R"({"executionTime":-0})", false, F},
      {R"({"executionTime":1.0})", false, F},
      {R"({"executionTime":1e3})", false, F},
      {R"({"executionTime":1E3})", false, F},
      {R"({"executionTime":01})", false, J},
      {R"({"executionTime":"5"})", false, F},
      {R"({"executionTime":null})", true, F},
      {R"({"raw_output":true})", true, F},
      {R"({"raw_output":false})", true, F},
      {R"({"raw_output":null})", false, F},
      {R"({"raw_output":1})", false, F},
      {R"({"raw_output":"true"})", false, F},
      {R"({"raw_output":tru})", false, J},
      // Matrices: any value, nested, repeated keys, numbers of every kind.
      {R"({"job":"t-1","jobID":"t","matrix":{"os":"ubuntu","node":18}})", true, F},
      {R"({"matrix":{}})", true, F},
      {R"({"matrix":[]})", true, F},
      {R"({"matrix":5})", true, F},
      {R"({"matrix":"x"})", true, F},
      {R"({"matrix":{"a":{"b":[1,2,{"c":null,"d":true}]},"e":-0,"f":1.5,"g":-7}})", true, F},
      {R"({"matrix":{"a":1,"a":2}})", true, F},
      {R"({"matrix":{"v":18.0}})", true, F},
      {R"({"matrix":{"v":18}})", true, F},
      {R"({"matrix":{"v":123456789012345678901234}})", true, F},
      {R"({"matrix":{"v":1234567890123456789012345}})", true, J},
      {R"({"matrix":{"v":1e5}})", true, J},
      {R"({"matrix":{"v":1e999}})", false, J},
      {R"({"matrix":{"v":1e-999}})", true, J},
      {"{\"matrix\":{\"v\":0." + std::string(400, '0') + "1}}", false, J},
      {"{\"matrix\":" + nested(31) + "}", true, F},
      {"{\"matrix\":" + nested(32) + "}", true, J},
      {"{\"matrix\":" + nested(122) + "}", true, J},
      {"{\"matrix\":" + nested(123) + "}", false, J},
      {"{\"level\":" + nested(127) + "}", true, J},
      {"{\"level\":" + nested(128) + "}", false, J},
      {R"({"matrix":{"a":1,}})", false, J},
      {R"({"matrix":{"a" 1}})", false, J},
      {R"({"matrix":[1 2]})", false, J},
      // Other members are skipped with their values, which must still be JSON.
      {R"({"level":"info","time":"2026-01-01T00:00:00Z","dryrun":false,"n":-12.5,"z":0,"o":{"a":[true,false,null]},"msg":"m"})", true, F},
      {R"({"n":1e400,"msg":"m"})", false, J},
      {R"({"n":1e-400,"msg":"m"})", true, J},
      {R"({"n":123456789012345678901234567890,"msg":"m"})", true, J},
      {R"({"n":-,"msg":"m"})", false, J},
      {R"({"n":1.,"msg":"m"})", false, J},
      {R"({"n":.5,"msg":"m"})", false, J},
      {R"({"n":00,"msg":"m"})", false, J},
      {R"({"n":-01,"msg":"m"})", false, J},
      {R"({"n":+1,"msg":"m"})", false, J},
      {R"({"n":tru,"msg":"m"})", false, J},
      {R"({"n":falsey,"msg":"m"})", false, J},
      {R"({"n":undefined,"msg":"m"})", false, J},
      // White space, and what comes around the object.
      {" { \"msg\" : \"x\" ,\t\"job\"\r\n:\n\"j\" } \t", true, F},
      {"{\"msg\":\"x\"}\x0b", false, J},
      {"\xEF\xBB\xBF{\"msg\":\"x\"}", false, F},
      {"{}", true, F},
      {"{ }", true, F},
      {R"({"msg":"x"} x)", false, J},
      {R"({"msg":"x"}})", false, J},
      {R"({"msg":"x"}{"msg":"y"})", false, J},
      // Broken objects.
      {"{", false, J},
      {R"({"msg")", false, J},
      {R"({"msg":)", false, J},
      {R"({"msg":"x")", false, J},
      {R"({"msg":"x)", false, J},
      {R"({"msg":"x",})", false, J},
      {R"({,"msg":"x"})", false, J},
      {R"({"msg" "x"})", false, J},
      {R"({'msg':'x'})", false, J},
      {R"({msg:"x"})", false, J},
      // Not objects.
      {"", false, F},
      {"   ", false, F},
      {"hello", false, F},
      {R"("text")", false, F},
      {"5", false, F},
      {"null", false, F},
      {"[1,2]", false, F},
      {R"(["hi","arr","arr",null,null,null,["0"],null,"success",null,5000000,false])", true, F},
      {R"(["hi","arr","arr",null,null,null,["1"],null,null,null,null])", true, F},
      {R"(["hi","arr","arr",null,null,null,["1"],null,null,null])", false, F},
      {R"(["hi","arr","arr",null,null,null,["1"],null,null,null,null,true,null])", false, F},
      {R"(["hi","arr","arr",null,null,null,["1"],null,null,null,null,true,])", false, F},
      {R"(["hi","arr","arr",{"os":"x"},null,null,["1"],null,null,null,null,true])", true, F},
      {R"(["hi",5,"arr",null,null,null,["1"],null,null,null,null])", false, F},
      {R"(["hi","arr","arr",null,null,null,["1"],null,null,null,null )", false, J},
      {"[]", false, F},
      {"[ ]", false, F},
  };
}

TEST(CiActLine, EdgeCasesReadAlikeAndTakeTheirPath) {
  // One pair serves the whole table, so a matrix or step id left over from an earlier row would
  // show up as a difference in a later one.
  Pair readers;
  for (const auto& c : edge_cases()) {
    const Path path = readers.expect_same(c.line);
    // Agreement alone is not enough, as both readers could be wrong in the same way; this checks
    // the answer against the table.
    EXPECT_EQ(readers.full.read_full(c.line) != nullptr, c.readable) << c.line;
    EXPECT_EQ(path, c.path) << c.line;
  }
}

// Lines made from the corpus and the edge cases by cutting, inserting and
// repeating pieces of JSON, bad bytes and act's members, from a fixed seed.
std::vector<std::string> mutated(std::size_t count) {
  std::vector<std::string> seeds = corpus_lines();
  for (const auto& c : edge_cases()) seeds.push_back(c.line);
  // Lines above 4096 bytes are left out as seeds. In a very long line nearly every edit would land
  // inside one string and leave the structure around it alone.
  std::erase_if(seeds, [](const std::string& s) { return s.size() > 4096; });
  // The member pieces end in a comma, so that one inserted straight after the opening brace of a
  // non-empty object still gives JSON. The zero byte needs an explicit length, because a
  // string_view made from the bare literal would stop before it and be empty.
  static const std::string_view pieces[] = {
      "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\t", "\r", "0", "7", "-", ".", "e", "E", "+", "n", "t",
      "null", "true", "false", "\\u0041", "\\ud83d", "\\ude00", "\\ud83d\\ude00", "\\u00", "\\n", "\\\"", "\x1f",
      "\x7f", "\xC3\xA9", "\xC3", "\xFF", "\xED\xA0\x80", "\xE2\xAD\x90", "\xC0\x80", std::string_view("\0", 1),
      "\"msg\":\"m\",", "\"msg\":null,", "\"job\":\"j\",", "\"jobID\":\"j\",", "\"matrix\":{\"os\":\"x\",\"n\":1},",
      "\"stage\":\"Main\",", "\"step\":\"s\",", "\"stepID\":[\"0\",\"1\"],", "\"stepid\":[\"--setup-job\"],",
      "\"stepResult\":{\"success\":null},", "\"jobResult\":\"failure\",", "\"executionTime\":123,",
      "\"raw_output\":true,", "\"level\":[1,{\"a\":null}],", "1e999", "18446744073709551616", "1.5", "-0",
  };
  // The standard fixes the sequence mt19937 gives for a seed, so the same seeds and pieces give
  // the same lines on each run. Adding a fixture, an edge case or a piece changes which lines come
  // out.
  std::mt19937 rng(20240601);
  // A plain remainder is used because the results of the standard distributions differ between
  // libraries. The value is from 0 to n - 1, and n = 0 gives 0 instead of dividing by zero.
  auto below = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(rng() % n); };
  std::vector<std::string> out;
  out.reserve(count);
  while (out.size() < count) {
    std::string line = seeds[below(seeds.size())];
    for (std::size_t edits = 1 + below(3); edits > 0; --edits) {
      // The position may equal the length, one past the last byte, so that pieces can also be put
      // at the end. Insert, erase and resize all accept that position.
      const std::size_t at = below(line.size() + 1);
      // The piece is drawn before the kind of edit is known, even if the edit does not use it.
      // Moving this draw would change all lines that follow.
      const std::string_view piece = pieces[below(std::size(pieces))];
      switch (below(5)) {
        // Removes one to three bytes, or fewer when the line ends sooner; at the very end it
        // removes nothing.
        case 0: line.erase(at, 1 + below(3)); break;
        case 1: line.insert(at, piece); break;
        case 2:
          // At the end of the line there is no byte to replace, so this edit then leaves the line
          // as it is.
          if (at < line.size()) line.replace(at, 1, piece);
          break;
        case 3: {
          const std::size_t from = below(line.size() + 1);
          // Copies up to 23 bytes of the line to another place, which can repeat a key or a
          // bracket. The substr result is a string of its own, so inserting it into the line it
          // came from is sound.
          line.insert(at, line.substr(from, below(24)));
          break;
        }
        // Cuts the line off at the position, which gives unfinished strings and objects, or an
        // empty line at 0.
        default: line.resize(at); break;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

TEST(CiActLine, MutatedLinesReadAlike) {
  // The readers are shared by all 6000 lines, so a good line is often read right after a broken
  // one and must not be affected by what that one left behind.
  Pair readers;
  std::size_t flat = 0, readable = 0;
  for (const auto& line : mutated(6000)) {
    flat += readers.expect_same(line) == Path::flat;
    // Counted with the full reader, whose answer expect_same has just compared with the flat one.
    readable += readers.full.read_full(line) != nullptr;
  }
  // The mutations reach both readers and both answers.
  EXPECT_GT(flat, 0u);
  // If nothing stayed readable, the readers would only have been compared on refusals, and
  // agreeing on those says little about the fields.
  EXPECT_GT(readable, 0u);
}

}  // namespace
}  // namespace vorn_service::ci::model::act_line
