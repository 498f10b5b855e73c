// The reply read straight into Python objects against json.loads itself, in
// an embedded interpreter: the same types, the same key order, integers
// exact and floats to the bit, for generated replies written as the CI tools
// write them and for texts that only json.loads reads; and json.loads's own
// error for a text that is not JSON.
#include "vorn_native/reply_objects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vorn_core/json_writer.hpp"
#include "vorn_test/support.hpp"

// The interpreter keeps some of its own memory past its end, by design;
// the leak checker of a sanitized build is told to pass over it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3"; }

namespace vorn_native {
namespace {

// One interpreter for the whole test program, with the json module and the
// deep comparison the module's Python suite uses: types exactly, dict keys
// in order, floats by their bits.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    PyObject* main = PyImport_AddModule("__main__");
    globals = PyModule_GetDict(main);
    const std::string compare =
        vorn_test::read_file(std::filesystem::path(VORN_SOURCE_DIR) / "vorn-python/pytest/same_objects.py");
    ASSERT_FALSE(compare.empty());
    PyObject* done = PyRun_String(compare.c_str(), Py_file_input, globals, globals);
    ASSERT_NE(done, nullptr);
    Py_DECREF(done);
    json = PyImport_ImportModule("json");
    ASSERT_NE(json, nullptr);
  }
  void TearDown() override {
    Py_XDECREF(json);
    json = nullptr;
    Py_FinalizeEx();
  }
  static inline PyObject* globals = nullptr;
  static inline PyObject* json = nullptr;
};

const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// What the module did before: json.loads of the text made a str ("s#").
PyObject* loads(std::string_view text) {
  return PyObject_CallMethod(Interpreter::json, "loads", "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
}

bool same(PyObject* a, PyObject* b) {
  PyObject* fn = PyDict_GetItemString(Interpreter::globals, "same");
  PyObject* r = PyObject_CallFunctionObjArgs(fn, a, b, nullptr);
  const bool yes = r == Py_True;
  Py_XDECREF(r);
  return yes;
}

std::string repr(PyObject* o) {
  PyObject* r = PyObject_Repr(o);
  std::string out = r ? PyUnicode_AsUTF8(r) : "?";
  Py_XDECREF(r);
  return out.substr(0, 400);
}

// The error set now, as its type's name and its text; cleared.
std::string taken_error() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  std::string out = "none";
  if (PyObject* name = type ? PyObject_GetAttrString(type, "__name__") : nullptr) {
    out = PyUnicode_AsUTF8(name);
    Py_DECREF(name);
  }
  if (value) {
    PyObject* s = PyObject_Str(value);
    out += ": ";
    out += s ? PyUnicode_AsUTF8(s) : "?";
    Py_XDECREF(s);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return out;
}

// reply_objects gives what json.loads gives, or raises what it raises.
void expect_as_loads(std::string_view text) {
  PyObject* want = loads(text);
  const std::string want_error = want ? "" : taken_error();
  PyObject* got = reply_objects(Interpreter::json, text);
  const std::string got_error = got ? "" : taken_error();
  if (want) {
    ASSERT_NE(got, nullptr) << text << ": " << got_error;
    EXPECT_TRUE(same(got, want)) << text << "\n ours  " << repr(got) << "\n loads " << repr(want);
  } else {
    EXPECT_EQ(got, nullptr) << text;
    EXPECT_EQ(got_error, want_error) << text;
  }
  Py_XDECREF(want);
  Py_XDECREF(got);
}

// Replies as the CI tools write them: compact, keys in byte order, strings
// of any bytes (each that is not UTF-8 written as U+FFFD), integers of the
// whole 64-bit range either side of zero, doubles of any bit pattern,
// nested four deep. Each is read in one pass, never left to json.loads,
// and gives what json.loads gives.
TEST(ReplyObjects, RepliesAsTheToolsWriteThemReadInOnePassAsJsonLoadsReadsThem) {
  std::uint64_t state = 0x2545F4914F6CDD1Du;  // xorshift: the same replies on every run
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::string pieces[] = {"a",  "status", "job-1", "\"", "\\", "/", "\n", "\t", std::string(1, '\0'), "\x1f",
                                "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xED\xA0\x80",
                                "0123456789abcdefghij", " "};
  const auto text = [&] {
    std::string s;
    for (auto n = next() % 6; n > 0; --n) s += pieces[next() % std::size(pieces)];
    return s;
  };
  std::function<void(vorn_core::json::Writer&, int)> value = [&](vorn_core::json::Writer& w, int depth) {
    switch (next() % (depth >= 4 ? 7 : 9)) {
      case 0: w.u64(next() >> (next() % 64)); break;
      case 1: w.i64(-static_cast<std::int64_t>(next() >> (1 + next() % 63)) - 1); break;
      case 2: w.f64(std::bit_cast<double>(next())); break;
      case 3: w.f64(static_cast<double>(static_cast<std::int64_t>(next() % 2000001) - 1000000) / 1000); break;
      case 4: w.string(text()); break;
      case 5: w.boolean(next() % 2 == 0); break;
      case 6: w.null(); break;
      case 7:
        w.begin_array();
        for (auto n = next() % 5; n > 0; --n) value(w, depth + 1);
        w.end_array();
        break;
      default:
        w.begin_object();
        for (auto n = next() % 7; n > 0; --n) {
          w.key(text());
          value(w, depth + 1);
        }
        w.end_object();
        break;
    }
  };
  for (int round = 0; round < 3000; ++round) {
    vorn_core::json::Writer w(false, vorn_core::json::InvalidUtf8::replaced, vorn_core::json::KeyOrder::sorted);
    w.begin_object();
    for (auto n = 1 + next() % 6; n > 0; --n) {
      w.key(text());
      value(w, 1);
    }
    w.end_object();
    const std::string reply = w.take();
    PyObject* read = read_reply_objects(reply);
    ASSERT_NE(read, nullptr) << reply;
    EXPECT_FALSE(PyErr_Occurred());
    PyObject* want = loads(reply);
    ASSERT_NE(want, nullptr) << reply;
    EXPECT_TRUE(same(read, want)) << reply << "\n ours  " << repr(read) << "\n loads " << repr(want);
    Py_DECREF(read);
    Py_DECREF(want);
  }
}

// Texts that json.loads reads although the tools never write them: some
// read in one pass, the rest handed to json.loads; the objects are the same.
TEST(ReplyObjects, OtherTextsGiveWhatJsonLoadsGives) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string texts[] = {
      " \n\t{ \"b\" : [ 1 , 2 ] ,\r\"a\" : { } }\n",
      R"({"k":1,"j":2,"k":3})",
      R"({"k":{"x":1},"k":[2]})",
      R"({"\u00e9":"\u00E9","\/":"\/","e\u0301":"\b\f\n\r\t\"\\"})",
      R"(["\ud83d\ude00","\uD83D\uDE00x"])",
      R"(["\ud83d","\ude00","\ud83d\u0041","\ud83dx","a\udbff\udfff"])",
      R"({"\ud800":1})",
      R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
      R"([18446744073709551616,-9223372036854775809,123456789012345678901234567890])",
      R"([0.0,-0.0,1.5,-2.5e-3,1E2,1e+2,1e-2,12.50,5e-324,1.7976931348623157e308,1e400,-1e400,1e-400])",
      R"([NaN,Infinity,-Infinity,{"n":NaN}])",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
      "\"\x7f\"",
      "[]",
      "{}",
      "\"\"",
      "null",
      "true",
      "17",
      "-0.0",
      deep,
  };
  for (const auto& text : texts) expect_as_loads(text);
  // The reply form itself, and the pieces it is made of, in one pass.
  for (const std::string_view text : {R"({"a":[],"b":{},"c":"","d":-1,"e":1.5,"f":true,"g":false,"h":null})",
                                      R"({"\u00e9":"\u0000\u001f"})", R"(["\ud83d\ude00"])"}) {
    PyObject* read = read_reply_objects(text);
    EXPECT_NE(read, nullptr) << text;
    Py_XDECREF(read);
    expect_as_loads(text);
  }
}

// A text that is not JSON, or not UTF-8, raises what json.loads raised.
TEST(ReplyObjects, TextsThatAreNotJsonRaiseWhatJsonLoadsRaises) {
  const std::string texts[] = {
      "",         " ",      "{",        "}",          "[1,]",         R"({"a":1,})", "{\"a\" 1}", "{1:2}",
      "[1 2]",    "01",     "1.",       "-",          "1e",           "1e+",         ".5",        "+1",
      "tru",      "nul",    "nan",      "{} {}",      "[] x",         "\"a",         "\"\\x\"",   "\"\\u12\"",
      "\"\\u12g4\"", "\"\x01\"", "\"a\nb\"", "\xEF\xBB\xBF{}", "\"\xFF\"", "\"\xC3\"",   "\"\xED\xA0\x80\"",
      "[\"\xF0\x9F\x98\"]",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(read_reply_objects(text), nullptr) << text;
    EXPECT_FALSE(PyErr_Occurred()) << text;
    expect_as_loads(text);
  }
}

// A string's end and its escapes are found wherever they stand: a quotation
// mark, reverse solidus, control character, DEL or character beyond ASCII at
// every place of strings up to 48 bytes, as a value and as a key, with the
// text going on for a while after it or ending soon; and the same byte
// standing raw where JSON refuses it (a control character), which json.loads
// then refuses too.
TEST(ReplyObjects, StringsEndAndEscapeWhereverTheByteStands) {
  const std::string bytes[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", " ", "\x7f", "\xC3\xA9",
                               "\xF0\x9F\x98\x80"};
  for (std::size_t size = 0; size <= 48; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      for (const auto& b : bytes) {
        const std::string s =
            std::string(at, 'a') + (at < size ? b : "") + std::string(size - std::min(at + 1, size), 'b');
        vorn_core::json::Writer w;
        w.begin_array();
        w.string(s);
        w.end_array();
        const std::string as_value = w.take();
        vorn_core::json::Writer k;
        k.begin_object();
        k.key(s);
        k.string(std::string(40, 'c'));
        k.end_object();
        const std::string as_key = k.take();
        for (const std::string& text : {as_value, as_key}) {
          PyObject* read = read_reply_objects(text);
          EXPECT_NE(read, nullptr) << text;
          Py_XDECREF(read);
          expect_as_loads(text);
        }
        if (static_cast<unsigned char>(b[0]) < 0x20) expect_as_loads("[\"" + s + "\"]");
      }
    }
  }
}

// Keys repeat across a reply's objects: each distinct key is one str, as
// json.loads shares them.
TEST(ReplyObjects, EachDistinctKeyIsOneObject) {
  const std::string text =
      R"([{"status":1,"a_key_longer_than_sixteen":2},{"status":3,"a_key_longer_than_sixteen":4},)"
      R"({"a_key_longer_than_sixteen_too":5,"statuz":6}])";
  PyObject* read = read_reply_objects(text);
  ASSERT_NE(read, nullptr);
  std::vector<std::vector<PyObject*>> keys;
  for (Py_ssize_t i = 0; i < PyList_Size(read); ++i) {
    PyObject* list = PyDict_Keys(PyList_GetItem(read, i));
    keys.emplace_back();
    for (Py_ssize_t k = 0; k < PyList_Size(list); ++k) keys.back().push_back(PyList_GetItem(list, k));
    Py_DECREF(list);
  }
  EXPECT_EQ(keys[0][0], keys[1][0]);
  EXPECT_EQ(keys[0][1], keys[1][1]);
  EXPECT_NE(keys[0][1], keys[2][0]);
  EXPECT_NE(keys[0][0], keys[2][1]);
  Py_DECREF(read);
  expect_as_loads(text);
}

// A reply repeats a few short values (states, conclusions, names) many
// times: each is one str, while a longer value is made where it stands. More
// distinct values than the memo keeps are still read as json.loads reads them.
TEST(ReplyObjects, ShortValuesAreSharedAndEveryValueReadsAsJsonLoadsReadsIt) {
  const std::string longer = "a value longer than sixteen";
  const std::string text = R"([["success","success",")" + longer + R"(",")" + longer + R"("],{"success":"success"}])";
  PyObject* read = read_reply_objects(text);
  ASSERT_NE(read, nullptr);
  PyObject* values = PyList_GetItem(read, 0);
  EXPECT_EQ(PyList_GetItem(values, 0), PyList_GetItem(values, 1));
  EXPECT_NE(PyList_GetItem(values, 2), PyList_GetItem(values, 3));
  Py_DECREF(read);
  expect_as_loads(text);

  std::string many = "[";
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 300; ++i) many += "\"v" + std::to_string(i) + "\",";
  many += "\"\"]";
  expect_as_loads(many);
}

// Objects of one shape come many times in a reply, and the reader foresees
// each key and short value from the last object of that shape: every way a
// text can differ from the foreseen one (one byte more or less, an escape
// after the same bytes, another type of value, another key order, a
// repeated key, more keys than the memo keeps) reads as json.loads reads it.
TEST(ReplyObjects, ObjectsLikeTheLastOnesButNotQuiteReadAsJsonLoadsReadsThem) {
  const std::string usual = R"({"conclusion":"success","id":"1","name":"step","status":"completed"})";
  const std::string variants[] = {
      usual,
      R"({"conclusion":"successful","id":"1","name":"step","status":"completed"})",
      R"({"conclusion":"succes","id":"1","name":"step","status":"completed"})",
      R"({"conclusion":"success\"","id":"1","name":"step\u00e9","status":"completed"})",
      R"({"conclusion":"success","id":1,"name":null,"status":["completed","completed"]})",
      R"({"conclusio":"success","idx":"1","nam\u0065":"step","status":"completed"})",
      R"({"id":"1","conclusion":"success","status":"completed","name":"step"})",
      R"({"conclusion":"success","conclusion":"failure","id":"1"})",
      R"({"conclusion":{"conclusion":"success","id":"1"},"id":[{"id":"1"},{"name":"step"}]})",
      R"({"conclusion":"a value that is longer than sixteen bytes","id":"1","name":"step","status":"completed"})",
      R"({})",
      R"({"conclusion":"success"})",
  };
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const bool crowded : {false, true}) {
    std::string text = "[";
    for (int k = 0; k < 400; ++k) {
      if (k > 0) text += ',';
      // Mostly the usual shape, so that it is foreseen.
      text += next() % 3 == 0 ? variants[next() % std::size(variants)] : usual;
      // Past the memo's room, texts are read without being kept.
      if (crowded) text += ",{\"key" + std::to_string(k) + "\":\"value" + std::to_string(k) + "\"}";
    }
    text += "]";
    PyObject* read = read_reply_objects(text);
    EXPECT_NE(read, nullptr);
    Py_XDECREF(read);
    expect_as_loads(text);
  }
  // A foreseen text at the very end of a document, cut short.
  for (const std::string& cut : {usual + "," + usual.substr(0, 20), usual + "," + usual.substr(0, 27)})
    expect_as_loads("[" + cut);
}

}  // namespace
}  // namespace vorn_native
