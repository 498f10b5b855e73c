// The act engine ledger's record model: the rules every record and intent
// obeys, the labels an engine container must carry, and exactly which JSON
// texts the strict reader takes.

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn_registry/act_records.hpp"

namespace vorn_registry {
namespace {

using OJson = nlohmann::ordered_json;

// This one UUID serves as the run id, the execution claim and the run passed to decode(), so a
// test that needs a foreign run brings its own second UUID.
constexpr std::string_view kRun = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kRegistry = "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21";
constexpr std::uint64_t kMiB = 1048576;

// The valid starting point for the bounds table. With 4096 MiB of storage, tmpfs mounts of 16 and
// 64 MiB and 512 MiB on top, it needs 4688 MiB of memory and has 8192, so raising the run tmpfs to
// 256 MiB still fits. The tmpfs policy stays at its default, under which storage counts against
// memory.
ActEngineCreationProfile profile() {
  ActEngineCreationProfile p;
  p.memory_bytes = 8ULL << 30;
  p.storage_bytes = 4ULL << 30;
  p.nano_cpus = 2000000000;
  p.pids = 4096;
  p.run_tmpfs_bytes = 16 * kMiB;
  p.tmp_tmpfs_bytes = 64 * kMiB;
  p.init_command_sha256 = std::string(64, 'd');
  return p;
}

// An ordinary, non-spare intent. Each hash and digest repeats a different character, so two fields
// swapped while writing or reading would break the equality checks. The image digests start with
// "sha256:", seven characters, so index 8, which a later case changes, is inside the hex part.
ActEngineIntent intent() {
  ActEngineIntent i;
  i.run_id = std::string(kRun);
  i.workspace = "/w";
  i.candidate_sha = std::string(40, 'a');
  i.payload_sha256 = std::string(64, 'b');
  i.snapshot_sha256 = std::string(64, 'c');
  i.act_version = "0.2.61";
  i.act_image_digest = "sha256:" + std::string(64, '1');
  i.engine_image_digest = "sha256:" + std::string(64, '2');
  i.runner_image_digest = "sha256:" + std::string(64, '3');
  i.created_at = 1700000000.0;
  i.creation_profile = profile();
  return i;
}

// A valid registered record: it has an engine id but no claim, execution, outcome or removal yet.
// Its update time is 1.5 seconds after the intent's creation time, because a record updated before
// its creation is refused. The schema version keeps its default, which is accepted together with a
// creation profile.
ActEngineRecord record() {
  ActEngineRecord r;
  r.registry_id = std::string(kRegistry);
  r.intent = intent();
  r.state = ActEngineState::Registered;
  r.engine_id = std::string(64, 'e');
  r.updated_at = 1700000001.5;
  return r;
}

// Folds success and failure into one string, so a table can hold "ok" or the exact error text in a
// single column and one comparison checks both whether and why something was refused.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

TEST(ActRecords, RunIdsAreLowerCaseUuids) {
  EXPECT_EQ(outcome(canonical_run(kRun)), "ok");
  // In order: upper-case digits, one character short, the right length of 36 but with the first
  // hyphen missing, and a last character that is not a hex digit. The third shows that length
  // alone is not enough.
  for (std::string_view bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950",
                               "0f8fad5bd9cb-469f-a165-70867728950e0", "0f8fad5b-d9cb-469f-a165-70867728950g"})
    EXPECT_EQ(outcome(canonical_run(bad)), "BadRow(\"act run UUID\")") << bad;
  EXPECT_EQ(intent().engine_name(), "vorn-act-0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(ActRecords, CreationProfileBounds) {
  struct Case {
    const char* name;
    std::function<void(ActEngineCreationProfile&)> change;
    std::string expected;
  };
  // The bounds are tested on both sides where it matters: 268435456 bytes is exactly 256 MiB and
  // passes, one byte more fails. A case may change several fields, but its expected text names the
  // check that has to speak first.
  const std::vector<Case> cases = {
      {"run tmpfs at most 256 MiB", [](auto& p) { p.run_tmpfs_bytes = 268435456; }, "ok"},
      {"run tmpfs above", [](auto& p) { p.run_tmpfs_bytes = 268435457; }, "BadRow(\"act creation profile\")"},
      {"tmp tmpfs below 1 MiB", [](auto& p) { p.tmp_tmpfs_bytes = kMiB - 1; }, "BadRow(\"act creation profile\")"},
      {"cpus not a step", [](auto& p) { p.nano_cpus = 1005000; }, "BadRow(\"act creation profile\")"},
      {"cpus on a step", [](auto& p) { p.nano_cpus = 1500000; }, "ok"},
      {"pids above", [](auto& p) { p.pids = 65537; }, "BadRow(\"act creation profile\")"},
      {"pids zero", [](auto& p) { p.pids = 0; }, "BadRow(\"act creation profile\")"},
      {"init digest upper-case", [](auto& p) { p.init_command_sha256[0] = 'D'; }, "BadRow(\"act creation profile\")"},
      // Storage on tmpfs counts against memory: 4 GiB + 80 MiB + 512 MiB.
      {"memory just enough", [](auto& p) { p.memory_bytes = (4096 + 80 + 512) * kMiB; }, "ok"},
      {"memory one short", [](auto& p) { p.memory_bytes = (4096 + 80 + 512) * kMiB - 1; },
       "BadRow(\"act creation profile\")"},
      {"disk storage needs less", [](auto& p) {
         // Under this policy the 4096 MiB of storage drop out of the sum, so 16 + 64 + 512 = 592
         // MiB of memory suffice, where the default policy would ask for 4688.
         p.tmpfs_policy = ActEngineTmpfsPolicy::DiskStorageRunTmpNoexecV1;
         p.memory_bytes = (80 + 512) * kMiB;
       },
       "ok"},
      {"memory below a huge tmpfs total", [](auto& p) {
         // Storage alone already equals the memory, so the tmpfs mounts and the 512 MiB push the
         // need past it. The sum also goes beyond kActMaxSigned, and the answer must still be a
         // refusal and not a total that wrapped to something small.
         p.storage_bytes = kActMaxSigned;
         p.memory_bytes = kActMaxSigned;
       },
       "BadRow(\"act creation profile\")"},
      {"bad cache volume first", [](auto& p) {
         // Both the pid count and the mount target are bad here. The cache volume's error has to
         // come out, which fixes the order: the volume is validated before the profile's own
         // bounds are reported.
         p.pids = 0;
         p.cache_volume = ActEngineCacheVolume{"c", "/tmp"};
       },
       "BadRow(\"act cache volume\")"},
  };
  for (const auto& c : cases) {
    // Each case gets its own copy, so a change made by one row can't leak into the next.
    auto p = profile();
    c.change(p);
    EXPECT_EQ(outcome(p.validate()), c.expected) << c.name;
  }
}

TEST(ActRecords, CacheVolumeNamesAndTargets) {
  // "/var/lib/dockerx" shares its leading characters with the refused "/var/lib/docker" and is
  // still fine: the comparison has to respect whole path components, not a plain string prefix.
  for (std::string_view ok : {"/cache", "/runner", "/var/lib/dockerx", "/a/b"})
    EXPECT_EQ(outcome(ActEngineCacheVolume{"cache", std::string(ok)}.validate()), "ok") << ok;
  // Refused are a parent of Docker's data directory, that directory and a path inside it, "/tmp",
  // the root, a trailing slash, a ".." component, a relative path, an empty one and a path under
  // "/etc".
  for (std::string_view bad : {"/var", "/var/lib/docker", "/var/lib/docker/x", "/tmp", "/", "/cache/", "/a/../b",
                               "cache", "", "/etc/x"})
    EXPECT_EQ(outcome(ActEngineCacheVolume{"cache", std::string(bad)}.validate()), "BadRow(\"act cache volume\")")
        << bad;
  // With its leading slash the accepted target is 256 characters long; the next line is one longer
  // and fails.
  EXPECT_EQ(outcome(ActEngineCacheVolume{"c", "/" + std::string(255, 'x')}.validate()), "ok");
  EXPECT_EQ(outcome(ActEngineCacheVolume{"c", "/" + std::string(256, 'x')}.validate()), "BadRow(\"act cache volume\")");
  // Named strings, because the string_views in the lists below only point at their characters. A
  // temporary string written inside the braces would be gone before the loop body ran.
  const std::string longest(64, 'a');
  const std::string too_long(65, 'a');
  for (std::string_view ok : {std::string_view("0cache"), std::string_view("x_y.z-1"), std::string_view(longest)})
    EXPECT_EQ(outcome(ActEngineCacheVolume{std::string(ok), "/cache"}.validate()), "ok") << ok;
  // A name may contain dots, underscores and hyphens, but "-x" and ".x" show that it may not begin
  // with a hyphen or a dot. Upper case, blanks, the empty name and 65 characters are refused as
  // well.
  for (std::string_view bad : {std::string_view(""), std::string_view("Cache"), std::string_view("-x"),
                               std::string_view(".x"), std::string_view("a b"), std::string_view(too_long)})
    EXPECT_EQ(outcome(ActEngineCacheVolume{std::string(bad), "/cache"}.validate()), "BadRow(\"act cache volume\")")
        << bad;
}

TEST(ActRecords, IntentAndRecordRules) {
  struct Case {
    const char* name;
    std::function<void(ActEngineRecord&)> change;
    std::string expected;
  };
  // Three error texts besides "ok" and the spare one tell which layer refused: the intent, the
  // removal proof or the state of the record. A negative creation time is refused while -0.0
  // passes, since it compares equal to zero.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"spare without profile", [](auto& r) {
         // Schema 2 together with a profile is refused further down, so the version changes along
         // with the dropped profile. The spare error is the one reported, so the intent is judged
         // before the record's state.
         r.intent.spare = true;
         r.intent.creation_profile.reset();
         r.schema_version = 2;
       },
       "BadRow(\"act spare intent\")"},
      {"spare with a real commit", [](auto& r) { r.intent.spare = true; }, "BadRow(\"act spare intent\")"},
      {"negative creation time", [](auto& r) { r.intent.created_at = -1; }, "BadRow(\"act immutable intent\")"},
      {"negative zero creation time", [](auto& r) { r.intent.created_at = -0.0; }, "ok"},
      {"image digest upper-case", [](auto& r) { r.intent.runner_image_digest[8] = 'A'; },
       "BadRow(\"act immutable intent\")"},
      {"act version too long", [](auto& r) { r.intent.act_version = std::string(33, '1'); },
       "BadRow(\"act immutable intent\")"},
      {"terminal without removal", [](auto& r) {
         // Reaching the terminal state takes a proof that the engine was removed; an outcome alone
         // does not close a record.
         r.state = ActEngineState::Terminal;
         r.outcome = ActRunOutcome::Failed;
       },
       "BadRow(\"act removal snapshot\")"},
      {"removal of another engine id", [](auto& r) {
         r.state = ActEngineState::Terminal;
         r.outcome = ActRunOutcome::Failed;
         // The proof carries the right engine name, but its id is all "f" while the record's is
         // all "e". A matching name does not make up for a different container id.
         r.removal = ActEngineRemovalProof{r.intent.engine_name(), std::string(64, 'f')};
       },
       "BadRow(\"act removal snapshot\")"},
      {"registered with outcome", [](auto& r) { r.outcome = ActRunOutcome::Failed; }, "BadRow(\"act state snapshot\")"},
      {"schema 2 with profile", [](auto& r) { r.schema_version = 2; }, "BadRow(\"act state snapshot\")"},
      {"updated before creation", [](auto& r) { r.updated_at = r.intent.created_at - 0.5; },
       "BadRow(\"act state snapshot\")"},
      {"claim while pending", [](auto& r) {
         // A claim on a record that is still pending is refused, even though the engine id has
         // been cleared.
         r.state = ActEngineState::Pending;
         r.engine_id.reset();
         r.execution_claim = std::string(kRun);
       },
       "BadRow(\"act state snapshot\")"},
      {"execution without claim", [](auto& r) { r.execution = ActRunOutcome::Passed; },
       "BadRow(\"act state snapshot\")"},
      {"passed outcome without passed execution", [](auto& r) {
         // The execution field is still empty here. An outcome of passed needs an execution that
         // passed as well, so a run can't be recorded as successful during cleanup without it.
         r.state = ActEngineState::CleanupRequired;
         r.outcome = ActRunOutcome::Passed;
       },
       "BadRow(\"act state snapshot\")"},
      {"binding on an ordinary engine", [](auto& r) {
         // The binding equals the intent's own and a claim is present, yet the record is refused:
         // a stored binding belongs to spare engines.
         r.execution_claim = std::string(kRun);
         r.binding = r.intent.binding();
       },
       "BadRow(\"act state snapshot\")"},
      {"registry id not a UUID", [](auto& r) { r.registry_id = "registry"; }, "BadRow(\"act state snapshot\")"},
      // A binding that breaks its own rules makes the record inconsistent:
      // the record's text, not the binding's, names the failure.
      {"spare binding that does not validate", [](auto& r) {
         // A spare intent carries zeros in place of the commit and both hashes, as the accepted
         // spare at the end of this test does. With that in order, the single "A" put into the
         // binding's commit is what breaks the record.
         r.intent.spare = true;
         r.intent.candidate_sha = std::string(40, '0');
         r.intent.payload_sha256 = std::string(64, '0');
         r.intent.snapshot_sha256 = std::string(64, '0');
         r.execution_claim = std::string(kRun);
         r.binding = ActEngineBinding::spare(r.intent.run_id, r.intent.workspace);
         r.binding->candidate_sha[0] = 'A';
       },
       "BadRow(\"act state snapshot\")"},
      {"spare binding with an upper-case run id", [](auto& r) {
         r.intent.spare = true;
         r.intent.candidate_sha = std::string(40, '0');
         r.intent.payload_sha256 = std::string(64, '0');
         r.intent.snapshot_sha256 = std::string(64, '0');
         r.execution_claim = std::string(kRun);
         // This is the record's own run id in upper case. It names the same UUID but is not the
         // canonical spelling, so the record doesn't accept it.
         r.binding = ActEngineBinding::spare("0F8FAD5B-D9CB-469F-A165-70867728950E", r.intent.workspace);
       },
       "BadRow(\"act state snapshot\")"},
  };
  for (const auto& c : cases) {
    auto r = record();
    c.change(r);
    EXPECT_EQ(outcome(r.validate()), c.expected) << c.name;
  }
  auto spare = intent();
  spare.spare = true;
  spare.candidate_sha = std::string(40, '0');
  spare.payload_sha256 = std::string(64, '0');
  spare.snapshot_sha256 = std::string(64, '0');
  EXPECT_EQ(outcome(spare.validate()), "ok");
  // For a spare, binding() and the spare() factory must agree, since a record may hold a binding
  // built by either one.
  EXPECT_EQ(spare.binding(), ActEngineBinding::spare(spare.run_id, spare.workspace));
}

TEST(ActRecords, RequiredLabels) {
  auto i = intent();
  auto labels = i.required_labels("0B3C6A7E-1F2D-4C5B-9A8E-7D6C5B4A3F21");  // either case
  ASSERT_TRUE(labels) << labels.error().display();
  // A whole number of seconds is written without a decimal point, while 1700000000.25 below keeps
  // its fraction. The value 0.25 is exact in binary, so the expected text doesn't depend on
  // rounding.
  EXPECT_EQ(labels->at("com.brannoc.vorn.created"), "1700000000");
  EXPECT_EQ(labels->at("com.brannoc.vorn.stack"), "act");
  EXPECT_EQ(labels->at("com.brannoc.vorn.generation"), kRun);
  EXPECT_EQ(labels->at("com.brannoc.vorn.act.namespace"), "act-engine-v1");
  EXPECT_EQ(labels->at("com.brannoc.vorn.act.creation-profile-sha256"), i.creation_profile->digest().value());
  EXPECT_EQ(labels->at("com.brannoc.vorn.act.init-command-sha256"), std::string(64, 'd'));
  // Like the JSON form, the labels leave out the spare mark altogether for an ordinary engine
  // instead of writing it as false.
  EXPECT_FALSE(labels->contains("com.brannoc.vorn.act.spare"));
  i.created_at = 1700000000.25;
  EXPECT_EQ(i.required_labels(kRegistry).value().at("com.brannoc.vorn.created"), "1700000000.25");
  EXPECT_EQ(outcome(i.required_labels("registry")), "BadRow(\"act registry UUID\")");

  // The digest covers the profile only, and the cache volume when present.
  auto p = profile();
  auto with_cache = p;
  with_cache.cache_volume = ActEngineCacheVolume{"cache", "/cache"};
  EXPECT_EQ(p.digest().value().size(), 64U);
  EXPECT_NE(p.digest().value(), with_cache.digest().value());
  // Two profiles built separately with equal values give the same digest, so it can be compared
  // across processes as a label.
  EXPECT_EQ(p.digest().value(), profile().digest().value());

  auto a = intent();
  auto b = intent();
  b.run_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  b.workspace = "/elsewhere";
  b.payload_sha256 = std::string(64, 'f');
  // Run id, workspace and payload hash all differ, and the engines still count as the same; the
  // next change, pids from 4096 to 100, is enough to tell them apart.
  EXPECT_TRUE(ActEngineIntent::same_engine(a, b));
  b.creation_profile->pids = 100;
  EXPECT_FALSE(ActEngineIntent::same_engine(a, b));
  a.creation_profile.reset();
  // Without a creation profile an intent doesn't even match itself. Callers can't treat
  // same_engine() as plain equality.
  EXPECT_FALSE(ActEngineIntent::same_engine(a, a));
}

// ---- the reader -----------------------------------------------------------

OJson base() { return OJson::parse(encode(record()).value()); }

// The record as the array of its field values.
OJson as_array(const OJson& object) {
  // The ordered JSON type keeps members in the order they were written, so positions in this array
  // follow the encoder's field order. The default nlohmann type would sort the keys and scramble
  // them.
  OJson a = OJson::array();
  for (const auto& [k, v] : object.items()) a.push_back(v);
  return a;
}

bool reads(const std::string& text) { return read_act_record_json(text).has_value(); }

TEST(ActRecordReader, WrittenRecordsReadBack) {
  auto r = record();
  r.intent.creation_profile->cache_volume = ActEngineCacheVolume{"cache", "/cache"};
  r.execution_claim = std::string(kRun);
  r.execution = ActRunOutcome::Failed;
  auto text = encode(r).value();
  EXPECT_EQ(read_act_record_json(text), std::optional<ActEngineRecord>(r));
  EXPECT_EQ(decode(text, kRun).value(), r);
  // The second argument of decode() is the run the caller expects. The text itself is fine here,
  // and the mismatch with its run id is the error.
  EXPECT_EQ(outcome(decode(text, "1b4e28ba-2fa1-11d2-883f-0016d3cca427")), "BadRow(\"act event identity\")");
  // Absent optionals are written as null, a false spare and an absent
  // binding are left out.
  EXPECT_EQ(text.find("\"spare\""), std::string::npos);
  EXPECT_EQ(text.find("\"binding\""), std::string::npos);
  EXPECT_NE(encode(record()).value().find("\"removal\":null"), std::string::npos);
}

TEST(ActRecordReader, AcceptsExactlyTheDocumentedShapes) {
  // Each edit starts from a newly encoded valid record, so the texts differ from the accepted one
  // by that edit alone.
  auto edit = [](std::function<void(OJson&)> f) {
    OJson j = base();
    f(j);
    return j.dump();
  };
  const std::string good = base().dump();
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"white space around", " \t\r\n" + good + "\n ", true},
      {"trailing text", good + "x", false},
      {"two records", good + good, false},
      {"byte order mark", "\xEF\xBB\xBF" + good, false},
      {"unknown member", edit([](OJson& j) { j["note"] = 1; }), false},
      {"member in other case", edit([](OJson& j) {
         j["State"] = j["state"];
         j.erase("state");
       }),
       false},
      {"state twice", "{\"state\":\"registered\"," + good.substr(1), false},
      {"optional member twice", "{\"binding\":null," + edit([](OJson& j) { j["binding"] = nullptr; }).substr(1),
       false},
      {"no updated_at", edit([](OJson& j) { j.erase("updated_at"); }), false},
      {"optionals left out", edit([](OJson& j) {
         // base() has no "binding" member to begin with, and erasing an absent key does nothing.
         for (auto k : {"engine_id", "execution", "execution_claim", "outcome", "removal", "binding"}) j.erase(k);
       }),
       true},
      {"spare null", edit([](OJson& j) { j["intent"]["spare"] = nullptr; }), false},
      {"spare text", edit([](OJson& j) { j["intent"]["spare"] = "true"; }), false},
      {"created_at integer", edit([](OJson& j) { j["intent"]["created_at"] = 1700000000; }), true},
      {"pids negative", edit([](OJson& j) { j["intent"]["creation_profile"]["pids"] = -1; }), false},
      {"pids fraction", edit([](OJson& j) { j["intent"]["creation_profile"]["pids"] = 1.5; }), false},
      {"pids with exponent", "" , false},
      {"memory above 64 bits", "", false},
      {"schema above 32 bits", edit([](OJson& j) { j["schema_version"] = 4294967296ULL; }), false},
      {"schema 7 reads", edit([](OJson& j) { j["schema_version"] = 7; }), true},
      {"state as tagged object", edit([](OJson& j) { j["state"] = OJson{{"registered", nullptr}}; }), true},
      {"state capitalised", edit([](OJson& j) { j["state"] = "Registered"; }), false},
      {"state object with value", edit([](OJson& j) { j["state"] = OJson{{"registered", 1}}; }), false},
      {"engine id a number", edit([](OJson& j) { j["engine_id"] = 5; }), false},
      {"intent null", edit([](OJson& j) { j["intent"] = nullptr; }), false},
      {"record as array without binding", as_array(base()).dump(), true},
      {"record array of nine", [] {
         // The written record has ten members, as its absent binding is left out. Nine values lack
         // updated_at's place at the end and are refused, ten or eleven are accepted, and twelve
         // are too many.
         auto a = as_array(base());
         a.erase(a.size() - 1);
         return a.dump();
       }(),
       false},
      {"record array of twelve", [] {
         auto a = as_array(base());
         a.push_back(nullptr);
         a.push_back(nullptr);
         return a.dump();
       }(),
       false},
      {"record array with null binding", [] {
         auto a = as_array(base());
         a.push_back(nullptr);
         return a.dump();
       }(),
       true},
      {"intent as array without profile and spare", edit([](OJson& j) {
         // The last value of the written intent is its profile, because a false spare isn't
         // written. Dropping it leaves an array that ends early, which the reader takes as both
         // being absent.
         auto a = as_array(j["intent"]);
         a.erase(a.size() - 1);
         j["intent"] = a;
       }),
       true},
      {"removal with name only", edit([](OJson& j) { j["removal"] = OJson::array({"vorn-act-x"}); }), false},
      {"removal with name and null", edit([](OJson& j) { j["removal"] = OJson::array({"vorn-act-x", nullptr}); }),
       true},
      {"profile array without cache volume", edit([](OJson& j) {
         j["intent"]["creation_profile"] = as_array(j["intent"]["creation_profile"]);
       }),
       true},
      {"not an object or array", "\"record\"", false},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // These two texts can't come from edit(): the JSON library would print 4.096e3 as 4096.0 and
    // has no integer type for 18446744073709551616, which is 2 to the power 64. They are patched
    // into the good text instead. The 11 and 15 are the lengths of the search strings, so exactly
    // the number is replaced.
    if (std::string_view(c.name) == "pids with exponent") {
      text = good;
      text.replace(text.find("\"pids\":4096"), 11, "\"pids\":4.096e3");
    } else if (std::string_view(c.name) == "memory above 64 bits") {
      text = good;
      auto at = text.find("\"memory_bytes\":") + 15;
      text.replace(at, text.find(',', at) - at, "18446744073709551616");
    }
    EXPECT_EQ(reads(text), c.accepted) << c.name << ": " << text;
  }

  // What the lenient shapes read as.
  auto tagged = read_act_record_json(edit([](OJson& j) { j["state"] = OJson{{"terminal", nullptr}}; }));
  ASSERT_TRUE(tagged);
  // The record has no removal proof, which validate() would refuse in this state. The reader
  // judges the shape of the text and leaves the record rules to validation.
  EXPECT_EQ(tagged->state, ActEngineState::Terminal);
  auto whole = read_act_record_json(edit([](OJson& j) { j["intent"]["created_at"] = 1700000000; }));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->intent.created_at, 1700000000.0);
  EXPECT_FALSE(whole->intent.spare);
  auto removal = read_act_record_json(edit([](OJson& j) { j["removal"] = OJson::array({"vorn-act-x", nullptr}); }));
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->removal, (ActEngineRemovalProof{"vorn-act-x", std::nullopt}));
  // The array form must yield an equal record, not just be accepted, so each value has to land in
  // its own field.
  EXPECT_EQ(read_act_record_json(as_array(base()).dump()), std::optional<ActEngineRecord>(record()));
}

}  // namespace
}  // namespace vorn_registry
