// CI errors and run identifiers, run state and conclusion, and the run
// record's forms: run.json in a real temp dir, the compact and generic forms,
// the array form and the reader's refusals.

#include "vorn_service/ci/wire.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "sample_record.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::wire {
namespace {

namespace ae = hosket_api::async_engine;

using test_records::full_record;
using test_records::sample_record;

// A record filled from a seeded generator, every optional field present or not.
RunRecord generated_record(std::mt19937_64& rng) {
  // Each helper draws from the shared generator, so adding, removing or moving a draw changes
  // every value after it, in this record and the later ones.
  auto coin = [&] { return rng() % 2 == 0; };
  auto text = [&] {
    // The pieces mix characters that JSON must escape with whole UTF-8 sequences of two, three and
    // four bytes. They are joined but never cut, so the text stays valid UTF-8; an invalid byte
    // would be written as a replacement character and the record would not read back equal.
    static const std::string alphabet[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x01", "\xC3\xA9", "\xE2\x80\x8B",
                                           "/", "\xF0\x9F\x98\x80"};
    std::string s;
    for (std::size_t n = rng() % 8; n > 0; --n) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };
  // An absent value and a present empty string are both possible here, and the round trip has to
  // keep them apart.
  auto maybe = [&] { return coin() ? std::optional<std::string>(text()) : std::nullopt; };
  // Fields not assigned below, such as the engine and the sha, keep the sample's values.
  RunRecord r = sample_record();
  r.schema_version = std::uint32_t(rng());
  r.id = text();
  r.provider = coin() ? provider::Provider::GitHub : provider::Provider::GitLab;
  r.workspace = text();
  r.branch = maybe();
  r.dirty = maybe();
  r.commit = maybe();
  r.job = maybe();
  // The casts check nothing, so each modulus must stay within the number of enumerators; a larger
  // one would make values that have no word to be written as.
  r.trigger = static_cast<provider::Trigger>(rng() % 5);
  r.mode = static_cast<provider::Mode>(rng() % 3);
  r.state = static_cast<RunState>(rng() % 3);
  // The conclusion is drawn independently of the state, so a queued record may carry one. The
  // round trip therefore also shows that the reader does not check one against the other.
  if (coin()) r.conclusion = static_cast<Conclusion>(rng() % 7);
  r.reason = maybe();
  r.created_at = double(rng() % 4000000000ULL) + double(rng() % 1000) / 1000.0;
  // Sevenths have no short decimal form and the next field goes down to 1e-7. Records are compared
  // exactly, so the writer has to print enough digits for the same double to come back.
  if (coin()) r.started_at = double(rng() % 100000) / 7.0;
  if (coin()) r.finished_at = 1e-7 * double(rng() % 1000);
  if (coin()) r.act_exit_code = std::int32_t(rng());
  r.cleanup = maybe();
  r.engine_id = maybe();
  r.submitters = std::uint32_t(rng());
  r.retry_of = maybe();
  // This takes all 64 bits, as log_records does below. Values above 2^53 would lose digits if they
  // passed through a double, and those above 2^63 would not fit a signed integer.
  r.timeout_secs = rng();
  for (std::size_t n = rng() % 3; n > 0; --n) r.secrets.push_back(text());
  r.log_records = rng();
  for (std::size_t g = rng() % 3; g > 0; --g) {
    model::Group group{std::to_string(g), {}};
    for (std::size_t j = rng() % 3; j > 0; --j) {
      model::Job job;
      job.key = text();
      job.job_id = text();
      job.name = text();
      // The library turns a list of pairs that start with strings into an object. The values cover
      // text and the unsigned, negative and fractional kinds of number.
      if (coin()) job.matrix = nlohmann::json{{"os", text()}, {"n", rng() % 10}, {"neg", -1}, {"f", 0.5}};
      job.status = static_cast<model::ItemStatus>(rng() % 3);
      if (coin()) job.conclusion = static_cast<model::ItemConclusion>(rng() % 6);
      job.reason = maybe();
      for (std::size_t s = rng() % 3; s > 0; --s) {
        model::Section sec;
        sec.id = text();
        sec.name = text();
        sec.stage = text();
        // Section fields not set here keep their defaults; the full-record test covers them with
        // real values.
        if (coin()) sec.first_seq = rng();
        if (coin()) sec.exit_code = std::int32_t(rng());
        job.sections.push_back(sec);
      }
      group.jobs.push_back(job);
    }
    r.tree.groups.push_back(group);
  }
  // The two maps are filled independently, so the params can be empty, hold one part or hold both.
  // Empty params are left out of the written record altogether.
  if (coin()) r.params.inputs[text()] = text();
  if (coin()) r.params.env[text()] = text();
  return r;
}

std::string view_of(const RunRecord& r) {
  json::Writer w;
  w.begin_object();
  // This writes the record's members without braces of its own, into the object opened above,
  // which is why more members can follow. The two added below are not record keys, so the reader
  // has to pass over them.
  write_entries(w, r);
  w.key("jobs");
  w.begin_object();
  w.end_object();
  w.key("exit_code");
  w.null();
  w.end_object();
  return w.take();
}

// Reads a record out of an enclosing object the way a view reader does.
std::expected<RunRecord, std::string> record_from_view(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(json::locate(text, v.error()));
  std::vector<const json::Member*> members;
  // The list holds pointers into the parsed value, so v has to stay alive and unchanged until the
  // record has been read.
  for (const auto& m : v->members) members.push_back(&m);
  auto r = read_run_record_members(members);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

TEST(CiErrors, CodesAndConversion) {
  EXPECT_EQ(CiError::refused("no").code, "refused");
  EXPECT_EQ(CiError::invalid_request("x").code, "invalid_request");
  EXPECT_EQ(CiError::not_found("x").code, "not_found");
  EXPECT_EQ(CiError::internal("x").code, "internal");
  auto e = CiError::refused("not now").into_error();
  // A wrong variant ends the test here, before the results of get are dereferenced.
  ASSERT_TRUE(e.is<vorn_service::Error::Ci>());
  EXPECT_EQ(e.get<vorn_service::Error::Ci>()->code, "refused");
  EXPECT_EQ(e.get<vorn_service::Error::Ci>()->message, "not now");
}

TEST(CiRunIds, NewUuidIsVersionFour) {
  // new_uuid is asynchronous, so a runtime has to drive it; block_on runs it to its end on this
  // thread.
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  // One id proves little: a variant digit left random would still pass one time in four, but
  // hardly sixteen times in a row.
  for (int k = 0; k < 16; ++k) {
    auto id = rt->block_on(new_uuid());
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(id->size(), 36u);
    EXPECT_TRUE(valid_uuid(*id)) << *id;
    // With groups of 8-4-4-4-12, the version digit is at 8+1+4+1 = 14 and the variant digit at
    // 14+4+1 = 19. valid_uuid looks at neither, so they are checked here.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
  }
}

TEST(CiRunIds, ValidUuid) {
  const std::string good = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted shape is lower-case hex in groups of 8-4-4-4-12 with nothing around it. The
  // refused texts each break one part of that: case, braces, missing or doubled dashes, an extra
  // group, a short last group or a letter beyond f.
  const Case cases[] = {
      {good, true},
      {"00000000-0000-0000-0000-000000000000", true},  // version digits play no part
      {"0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6", false},
      {"{" + good + "}", false},
      {"0f8e2a345b6c4d7e8f90a1b2c3d4e5f6", false},
      {good + "-0000", false},
      {"0f8e2a34--5b6c-4d7e-8f90-a1b2c3d4e5f6", false},
      {"0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f", false},
      {"0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5fg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_uuid(c.text), c.ok) << c.text;
  // These are widely known SHA-256 results, so they check the digest itself as well as its
  // lower-case hex form.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CiRunState, WordsAndParse) {
  EXPECT_TRUE(parse_run_state("done"));
  // Nothing is trimmed or folded to lower case, and the message quotes the input exactly as given.
  for (const char* bad : {"Queued", " queued", ""})
    EXPECT_EQ(parse_run_state(bad).error(),
              std::string("unknown state \"") + bad + "\" (expected queued, running, done)");
  // Going over the table itself means that a conclusion word added later is tested without a
  // change here.
  for (std::size_t k = 0; k < std::size(kConclusionWords); ++k) {
    std::string text = "\"" + std::string(kConclusionWords[k]) + "\"";
    auto back = json::read_text<Conclusion>(text, read_conclusion);
    ASSERT_TRUE(back);
    EXPECT_EQ(to_word(*back), kConclusionWords[k]);
  }
  // The loop compares words with words and cannot show which enumerator a word belongs to; this
  // line pins one pair.
  EXPECT_EQ(to_word(Conclusion::TimedOut), "timed_out");
  struct Case {
    const char* text;
    const char* want;
  };
  // A state reads from a bare word or from an object with that word as its single key and null as
  // its value. Columns count from 1: in {"done":1} the 1 is the ninth character, and a second key
  // is reported at column 12, the last letter of the null before the comma.
  const Case cases[] = {
      {R"({"done":null})", "done"},
      {R"("pending")", "unknown variant `pending`, expected one of `queued`, `running`, `done` at line 1 column 9"},
      {R"({"done":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"done":null,"running":null})", "expected value at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto got = json::read_text<RunState>(c.text, read_run_state);
    // Success and failure are folded into one string, so a case that reads when it should fail
    // shows up as a mismatch.
    EXPECT_EQ(got ? std::string(to_word(*got)) : got.error(), c.want);
  }
}

TEST(CiRunRecord, RunJsonRoundTripInATempDir) {
  vorn_test::TempDir dir;
  RunRecord r = sample_record();
  const std::string text = to_indented(r);
  {
    // The stream closes at the end of this block, which flushes the file before it is opened for
    // reading. Binary mode on both sides keeps newlines from being translated.
    std::ofstream out(dir.path() / "run.json", std::ios::binary);
    out << text;
  }
  std::ifstream in(dir.path() / "run.json", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  auto back = run_record_from_text(buf.str());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);

  auto parsed = nlohmann::json::parse(text);
  // The record has 36 keys. Absent optional values still count because they are written as null;
  // only the empty params are left out, which gives 35.
  EXPECT_EQ(parsed.size(), 35u);  // no params when they are empty
  for (const char* k : {"conclusion", "reason", "started_at", "finished_at", "act_exit_code", "cleanup", "engine_id",
                        "retry_of"})
    EXPECT_TRUE(parsed.at(k).is_null()) << k;
  EXPECT_NE(text.find("\n  \"secrets\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"created_at\": 1700000000.25,\n"), std::string::npos);
  EXPECT_EQ(text.substr(0, 24), "{\n  \"schema_version\": 1,");
  EXPECT_EQ(text.back(), '}');
  // With no params the tree is the last member. Empty lists stay on one line even in the indented
  // form.
  EXPECT_NE(text.find("\n  \"tree\": {\n    \"groups\": [],\n    \"malformed_lines\": 0\n  }\n}"), std::string::npos);

  // One env entry is enough to bring the params back as the 36th key, while the empty inputs map
  // stays out of it.
  r.params.env["A"] = "1";
  auto with = nlohmann::json::parse(to_indented(r));
  EXPECT_EQ(with.size(), 36u);
  EXPECT_EQ(with.at("params").dump(), R"({"env":{"A":"1"}})");
}

// Pins every byte of each written form of a record with every field present:
// run.json on disk, the compact record text of replies, and the daemon's
// generic form whose keys sort by bytes.
TEST(CiRunRecord, FullRecordBytesInEachForm) {
  const RunRecord r = full_record();
  // write_into adds the members to an object that the caller supplies, so it has to start empty
  // for the dump to hold this record alone.
  nlohmann::json object = nlohmann::json::object();
  write_into(object, r);
  // The byte of the reason that is not UTF-8, as every form writes it.
  const std::string kReplaced = "\xEF\xBF\xBD";
  struct Case {
    std::string_view form;
    std::string written, expected;
  };
  // The raw strings keep backslashes as they are, so \n in the reason is the two-character JSON
  // escape. The replacement bytes have to be joined in from outside, since a raw string would not
  // decode their escapes. Compact and indented text share the record's own key order. The daemon
  // form sorts keys by bytes at each level, so act_version comes before actor, as an underscore is
  // lower than the letter o.
  const Case cases[] = {
      {"compact", to_compact(r),
       std::string(R"j({"schema_version":1,"id":"0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6","provider":"gitlab",)j"
       R"j("engine":"act","workspace":"/home/dev/project","repository":"brannoc/vorn",)j"
       R"j("sha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","branch":"main",)j"
       R"j("dirty":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)j"
       R"j("commit":"ffffffffffffffffffffffffffffffffffffffff",)j"
       R"j("tree_digest":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)j"
       R"j("workflow":".github/workflows/ci.yml","job":"build","trigger":"pr","mode":"full",)j"
       R"j("actor":"dev","event":"push",)j"
       R"j("payload_sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)j"
       R"j("state":"done","conclusion":"failure","reason":"step \"test\" failed\n)j") +
       kReplaced +
       R"j(","created_at":1700000000.25,"started_at":1700000001.5,"finished_at":1700000063.125,)j"
       R"j("act_exit_code":-2,"cleanup":"removed","engine_id":"engine-7","act_version":"1.2.3",)j"
       R"j("runner_image":"registry.example/runner@sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)j"
       R"j("submitters":3,"retry_of":"11111111-2222-4333-8444-555555555555","timeout_secs":7200,)j"
       R"j("secrets":["github_token"],"log_records":42,"tree":{"groups":[{"name":"0",)j"
       R"j("jobs":[{"key":"build (linux)","job_id":"build","name":"Build","matrix":{"n":2,)j"
       R"j("os":"linux"},"status":"completed","conclusion":"failure","reason":"exit 1",)j"
       R"j("sections":[{"id":"1","name":"Run tests","stage":"main","status":"completed",)j"
       R"j("conclusion":"failure","first_seq":3,"last_seq":40,"duration_ms":2500,"exit_code":1}]}]}],)j"
       R"j("malformed_lines":1},"params":{"inputs":{"level":"2"},"env":{"A":"y","B":"x"}}})j"},
      {"daemon", json::dump_sorted(object),
       std::string(R"j({"act_exit_code":-2,"act_version":"1.2.3","actor":"dev","branch":"main","cleanup":"removed",)j"
       R"j("commit":"ffffffffffffffffffffffffffffffffffffffff","conclusion":"failure",)j"
       R"j("created_at":1700000000.25,)j"
       R"j("dirty":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","engine":"act",)j"
       R"j("engine_id":"engine-7","event":"push","finished_at":1700000063.125,)j"
       R"j("id":"0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6","job":"build","log_records":42,"mode":"full",)j"
       R"j("params":{"env":{"A":"y","B":"x"},"inputs":{"level":"2"}},)j"
       R"j("payload_sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)j"
       R"j("provider":"gitlab","reason":"step \"test\" failed\n)j") +
       kReplaced +
       R"j(","repository":"brannoc/vorn","retry_of":"11111111-2222-4333-8444-555555555555",)j"
       R"j("runner_image":"registry.example/runner@sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)j"
       R"j("schema_version":1,"secrets":["github_token"],)j"
       R"j("sha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","started_at":1700000001.5,"state":"done",)j"
       R"j("submitters":3,"timeout_secs":7200,"tree":{"groups":[{"jobs":[{"conclusion":"failure",)j"
       R"j("job_id":"build","key":"build (linux)","matrix":{"n":2,"os":"linux"},"name":"Build",)j"
       R"j("reason":"exit 1","sections":[{"conclusion":"failure","duration_ms":2500,"exit_code":1,)j"
       R"j("first_seq":3,"id":"1","last_seq":40,"name":"Run tests","stage":"main",)j"
       R"j("status":"completed"}],"status":"completed"}],"name":"0"}],"malformed_lines":1},)j"
       R"j("tree_digest":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)j"
       R"j("trigger":"pr","workflow":".github/workflows/ci.yml","workspace":"/home/dev/project"})j"},
      {"indented", to_indented(r),
       std::string(R"j({
  "schema_version": 1,
  "id": "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6",
  "provider": "gitlab",
  "engine": "act",
  "workspace": "/home/dev/project",
  "repository": "brannoc/vorn",
  "sha": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "branch": "main",
  "dirty": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
  "commit": "ffffffffffffffffffffffffffffffffffffffff",
  "tree_digest": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "workflow": ".github/workflows/ci.yml",
  "job": "build",
  "trigger": "pr",
  "mode": "full",
  "actor": "dev",
  "event": "push",
  "payload_sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
  "state": "done",
  "conclusion": "failure",
  "reason": "step \"test\" failed\n)j") +
       kReplaced +
       R"j(",
  "created_at": 1700000000.25,
  "started_at": 1700000001.5,
  "finished_at": 1700000063.125,
  "act_exit_code": -2,
  "cleanup": "removed",
  "engine_id": "engine-7",
  "act_version": "1.2.3",
  "runner_image": "registry.example/runner@sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
  "submitters": 3,
  "retry_of": "11111111-2222-4333-8444-555555555555",
  "timeout_secs": 7200,
  "secrets": [
    "github_token"
  ],
  "log_records": 42,
  "tree": {
    "groups": [
      {
        "name": "0",
        "jobs": [
          {
            "key": "build (linux)",
            "job_id": "build",
            "name": "Build",
            "matrix": {
              "n": 2,
              "os": "linux"
            },
            "status": "completed",
            "conclusion": "failure",
            "reason": "exit 1",
            "sections": [
              {
                "id": "1",
                "name": "Run tests",
                "stage": "main",
                "status": "completed",
                "conclusion": "failure",
                "first_seq": 3,
                "last_seq": 40,
                "duration_ms": 2500,
                "exit_code": 1
              }
            ]
          }
        ]
      }
    ],
    "malformed_lines": 1
  },
  "params": {
    "inputs": {
      "level": "2"
    },
    "env": {
      "A": "y",
      "B": "x"
    }
  }
})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected) << c.form;
    auto back = run_record_from_text(c.written);
    ASSERT_TRUE(back) << c.form << ": " << back.error();
    // The record read back cannot equal r, because its reason now holds the replacement character
    // in place of the bad byte. Comparing compact text works for all three forms, as that
    // character is valid UTF-8 and is written unchanged the second time.
    EXPECT_EQ(to_compact(*back), cases[0].expected) << c.form;
  }
}

TEST(CiRunRecord, GeneratedRecordsRoundTripInBothForms) {
  // The standard fixes this engine's output for a given seed, so a failure comes back on the next
  // run. The generator is passed by reference; a copy would give the same record 300 times.
  std::mt19937_64 rng(20261215);
  for (int k = 0; k < 300; ++k) {
    const RunRecord r = generated_record(rng);
    const std::string pretty = to_indented(r);
    auto a = run_record_from_text(pretty);
    ASSERT_TRUE(a) << a.error() << "\n" << pretty;
    EXPECT_EQ(*a, r);
    // Equal records do not guarantee equal text: the JSON library holds 3 and 3.0 in a matrix to
    // be equal, yet prints them differently. Writing again catches such a change of kind.
    EXPECT_EQ(to_indented(*a), pretty);

    nlohmann::json object = nlohmann::json::object();
    write_into(object, r);
    const std::string daemon = json::dump_sorted(object);
    // The keys arrive sorted here and in the record's order above, so the reader must not rely on
    // either order.
    auto b = run_record_from_text(daemon);
    ASSERT_TRUE(b) << b.error() << "\n" << daemon;
    EXPECT_EQ(*b, r);
    nlohmann::json again = nlohmann::json::object();
    write_into(again, *b);
    EXPECT_EQ(json::dump_sorted(again), daemon);

    // The third path reads the record from inside a larger object, by way of a list of members
    // instead of a whole text.
    auto c = record_from_view(view_of(r));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, r);
  }
}

TEST(CiRunRecord, ReaderRules) {
  const std::string base = to_compact(sample_record());
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    auto at = s.find(from);
    // A pattern that is not found is reported here, so a case cannot quietly test the unedited
    // text. It is EXPECT because ASSERT cannot be used in a function that returns a value. Only
    // the first match is replaced, so "{" means the outer brace.
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // The comma before the key goes with it, so this works for any member except the first.
  auto drop = [&](const std::string& key_and_value) { return edit("," + key_and_value, ""); };
  // These two members end the sample, which has no params. Cutting the whole string back to
  // log_records gives a record without a tree that is still well formed.
  const std::string tail = R"(,"log_records":0,"tree":{"groups":[],"malformed_lines":0})";
  struct Case {
    std::string text;
    std::string fault;  // empty: reads
  };
  // Leaving a key out and giving it null are different things: secrets and tree may be missing but
  // not null, while log_records has to be there. A tree that is present must be complete.
  // 4294967296 is 2^32, one more than a u32 holds. The added id comes first, so the record's own
  // id is the duplicate.
  const Case cases[] = {
      {edit(tail, R"(,"log_records":0)"), ""},
      {drop(R"("secrets":[])"), ""},
      {edit("{", R"({"later_key":{"a":[1,2]},)"), ""},
      {edit(R"("conclusion":null,)", ""), ""},
      {edit(R"("created_at":1700000000.25)", R"("created_at":1700000000)"), ""},
      {edit(R"("act_exit_code":null)", R"("act_exit_code":-1)"), ""},
      {edit(R"(,"log_records":0)", ""), "missing field `log_records`"},
      {edit(R"("secrets":[])", R"("secrets":null)"), "invalid type: null, expected a sequence"},
      {edit(R"("submitters":1)", R"("submitters":-1)"), "invalid value: integer `-1`, expected u32"},
      {edit(R"("submitters":1)", R"("submitters":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {edit(R"("state":"queued")", R"("state":"Queued")"),
       "unknown variant `Queued`, expected one of `queued`, `running`, `done`"},
      {edit("{", R"({"id":"x",)"), "duplicate field `id`"},
      {edit(R"("tree":{"groups":[],"malformed_lines":0})", R"("tree":{"groups":[]})"), "missing field `malformed_lines`"},
      {edit(R"("tree":{"groups":[],"malformed_lines":0})", R"("tree":null)"), "invalid type: null, expected struct RunTree"},
      {"7", "invalid type: integer `7`, expected struct RunRecord"},
      {"[1]", "invalid length 1, expected struct RunRecord with 36 elements"},
  };
  for (const auto& c : cases) {
    auto got = run_record_from_text(c.text);
    if (c.fault.empty()) {
      // The error is read only if the check fails, because gtest evaluates the streamed message on
      // that branch alone.
      EXPECT_TRUE(got) << c.text << ": " << got.error();
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    // Only the start of the message is compared, so the exact column is left open. The line is
    // known to be 1, since the edited texts hold no line breaks.
    EXPECT_EQ(got.error().substr(0, c.fault.size()), c.fault) << got.error();
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
  }
  auto integer_time = run_record_from_text(edit(R"("created_at":1700000000.25)", R"("created_at":1700000000)"));
  // A whole number is accepted for a time but comes out as 1700000000.0, so the text is not kept
  // byte for byte.
  EXPECT_EQ(integer_time->created_at, 1700000000.0);
  EXPECT_EQ(to_compact(*integer_time).find(R"("created_at":1700000000.0,)") != std::string::npos, true);
  auto extra = run_record_from_text(edit("{", R"({"later_key":1,)"));
  // An unknown key is skipped and not stored, so writing the record again gives the original text
  // without it.
  EXPECT_EQ(to_compact(*extra), base);
}

TEST(CiRunRecord, ArrayForm) {
  RunRecord r = sample_record();
  nlohmann::json object = nlohmann::json::parse(to_compact(r));
  nlohmann::json items = nlohmann::json::array();
  // The array is positional, so the order has to come from run_record_keys; the parsed object
  // sorts its keys by name. Skipping an absent key is sound here only because params comes last,
  // and a gap further forward would shift all that follow.
  for (auto key : run_record_keys())
    if (object.contains(key)) items.push_back(object.at(std::string(key)));
  ASSERT_EQ(items.size(), 35u);
  EXPECT_EQ(*run_record_from_text(items.dump()), r);
  items.erase(items.end() - 1);  // tree may be left off
  EXPECT_EQ(*run_record_from_text(items.dump()), r);
  // The array goes from 35 to 34 items without the tree and to 33 without log_records, which is
  // the length the message gives.
  items.erase(items.end() - 1);  // log_records may not
  EXPECT_EQ(run_record_from_text(items.dump()).error().rfind(
                "invalid length 33, expected struct RunRecord with 36 elements at line 1 column ", 0),
            0u);
  auto too_long = nlohmann::json::parse(to_compact(r));
  nlohmann::json long_items = nlohmann::json::array();
  // Here every one of the 36 places is filled, with an empty object for the absent params, so that
  // the item added next is the 37th.
  for (auto key : run_record_keys()) long_items.push_back(too_long.contains(key) ? too_long.at(std::string(key)) : nlohmann::json::object());
  long_items.push_back(1);
  // An extra item is refused as trailing characters, not as a wrong length; that phrase is 19
  // characters long.
  EXPECT_EQ(run_record_from_text(long_items.dump()).error().substr(0, 19), "trailing characters");
}

}  // namespace
}  // namespace vorn_service::ci::wire
