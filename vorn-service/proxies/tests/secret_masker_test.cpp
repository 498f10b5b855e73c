// The secret masker on whole texts and on streams cut at every place.
#include "vorn_service/secret_masker.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_base/terminal.hpp"
#include "vorn_base/utf8.hpp"

namespace {

using vorn_service::secrets::OutputStream;
using vorn_service::secrets::SecretMasker;

// Pushes the chunks in order on one stream and finishes it.
std::vector<std::string> stream(SecretMasker& m, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(m.push(OutputStream::Stdout, c));
  out.push_back(m.finish(OutputStream::Stdout));
  return out;
}

TEST(SecretMasker, Texts) {
  struct Case {
    std::vector<std::string> values;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {{}, "ghp_secret stays", "ghp_secret stays"},
      {{"tok"}, "tok tok", "*** ***"},
      {{"tok"}, "xtoky", "x***y"},
      {{"ab", "abcd"}, "abcd abc ab", "*** ***c ***"},
      {{"", "tok"}, "a tok", "a ***"},
      {{""}, "nothing", "nothing"},
      {{"tok", "tok"}, "tok", "***"},
      {{"\xc3\xa9t\xc3\xa9"}, "caf\xc3\xa9t\xc3\xa9!", "caf***!"},
      // Values with different first bytes, a near miss right before a
      // match, and a value at the very end.
      {{"bcd", "xyz"}, "abcxyzbcbcd", "abc***bc***"},
      {{"aab"}, "aaab aab aa", "a*** *** aa"},
      {{"tok", "o"}, "toot", "t******t"},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretMasker(c.values).mask_text(c.in), c.out) << c.in;
  // Invalid UTF-8 around a value becomes U+FFFD in a text.
  EXPECT_EQ(SecretMasker(std::vector<std::string>{"tok"}).mask_text("\xfftok"), "\xEF\xBF\xBD***");
  // Only the values of environment pairs count.
  const std::vector<std::pair<std::string, std::string>> env = {{"GITHUB_TOKEN", "gho_x"}};
  EXPECT_EQ(SecretMasker(env).mask_text("GITHUB_TOKEN=gho_x"), "GITHUB_TOKEN=***");
}

TEST(SecretMasker, StreamsHoldBackAPossibleStart) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> out;  // one per push, then finish
  };
  // The value "secret12" in every way a stream can cut it.
  const Case cases[] = {
      {{"a secr", "et12 b"}, {"a ", "*** b", ""}},
      {{"secr", "et12"}, {"", "***", ""}},
      // "z" could begin one of the value's base64 forms: held to the end.
      {{"a secr", "ez"}, {"a ", "secre", "z"}},
      {{"x secr"}, {"x ", "secr"}},
      {{"s", "e", "c", "r", "e", "t", "1", "2", "!"}, {"", "", "", "", "", "", "", "***", "!", ""}},
      {{"secret12 secret12"}, {"*** ***", ""}},
      {{"line one secret1", "2\nline two\n"}, {"line one ", "***\nline two\n", ""}},
      {{}, {""}},
      // A start that falls apart lets its bytes go; a later start is held.
      {{"a secrsecr", "et12"}, {"a secr", "***", ""}},
      {{"ssecr", "x"}, {"s", "secrx", ""}},
  };
  for (const auto& c : cases) {
    SecretMasker m(std::vector<std::string>{"secret12"});
    EXPECT_EQ(stream(m, c.chunks), c.out) << c.chunks.size();
  }
  SecretMasker none;
  EXPECT_EQ(stream(none, {"secr", "et12"}), (std::vector<std::string>{"secr", "et12", ""}));
  // Two values with different first bytes, each cut by a push.
  SecretMasker two(std::vector<std::string>{"secret12", "token9"});
  EXPECT_EQ(stream(two, {"a tok", "en9 secre", "t12 tokes"}),
            (std::vector<std::string>{"a ", "*** ", "*** toke", "s"}));
}

TEST(SecretMasker, StreamsAreSeparateAndEventsAreMasked) {
  SecretMasker m(std::vector<std::string>{"secret12"});
  EXPECT_EQ(m.push(OutputStream::Stdout, "secr"), "");
  EXPECT_EQ(m.push(OutputStream::Stderr, "et12"), "et12");
  EXPECT_EQ(m.finish(OutputStream::Stdout), "secr");
  EXPECT_EQ(m.finish(OutputStream::Stderr), "");

  auto first = m.mask_engine_event({OutputStream::Stderr, "err: secre"});
  EXPECT_EQ(first, (vorn_engine::EngineEvent{OutputStream::Stderr, "err: "}));
  auto second = m.mask_engine_event({OutputStream::Stderr, "t12 done"});
  // The last "e" could begin the base64 of "x-access-token:" and the value.
  EXPECT_EQ(second.bytes, "*** don");
  EXPECT_EQ(m.finish(OutputStream::Stderr), "e");
  SecretMasker none;
  EXPECT_EQ(none.mask_engine_event({OutputStream::Stdout, "secret12"}).bytes, "secret12");
}

// A token with bytes that base64 and percent-encoding change, in the forms
// tools write it: each is masked where the token itself would be. The
// encodings were made with Python's base64 and urllib.
TEST(SecretMasker, EncodedFormsAreMaskedAsTheValueIs) {
  const std::string token = "ghs_Tok3n/Value+0123=abc";
  const SecretMasker m(std::vector<std::string>{token});
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // git -c http.extraheader="AUTHORIZATION: basic base64(x-access-token:TOKEN)"
      {"AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46Z2hzX1RvazNuL1ZhbHVlKzAxMjM9YWJj", "AUTHORIZATION: basic ***"},
      // The token and "!" encoded alone, after one byte and after two: the
      // characters that hold bits of what surrounds the token stay.
      {"Z2hzX1RvazNuL1ZhbHVlKzAxMjM9YWJjIQ==", "***IQ=="},
      {"YWdoc19Ub2szbi9WYWx1ZSswMTIzPWFiYyE=", "YW***yE="},
      {"YWJnaHNfVG9rM24vVmFsdWUrMDEyMz1hYmMh", "YWJ***Mh"},
      {"https://x:ghs_Tok3n%2FValue%2B0123%3Dabc@host/", "https://x:***@host/"},
      {"q=ghs_Tok3n%2fValue%2b0123%3dabc", "q=***"},
      // Split by an escape sequence, a carriage return, a title and C1
      // controls; the sequences outside the token stay as they were.
      {"ghs_Tok3n\x1b[0m/Value+0123=abc", "***"},
      {"ghs_To\rk3n/Value+0123=abc", "***"},
      {"g\x1b[0mhs_Tok3n/Value+0123=abc", "***"},
      {"Z\r2hzX1RvazNuL1ZhbHVlKzAxMjM9YWJj", "***"},
      {"\x1b[31mghs_Tok3n/Va\x1b]0;title\x07lue+0123=abc\x1b[0m\r\n", "\x1b[31m***\x1b[0m\r\n"},
      {"ghs_Tok3n\xc2\x9b" "2J/Value+0123=abc!", "***!"},
      {"ghs_\x1bP1$q\x1b\\Tok3n/Value+0123=abc", "***"},
      // Near misses are left alone, controls and all.
      {"ghs_Tok3n\x1b[0m/Value+0123=ab", "ghs_Tok3n\x1b[0m/Value+0123=ab"},
      {"ghs_Tok3n\n/Value+0123=abc", "ghs_Tok3n\n/Value+0123=abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.mask_text(c.in), c.out) << c.in;
  for (const std::string split : {"x ghs_Tok3n\r/Value+0123=abc", "x g\rhs_Tok3n/Value+0123=abc"}) {
    std::string in_place = split;
    EXPECT_TRUE(m.mask_in_place(in_place));
    EXPECT_EQ(in_place, "x ***");
  }

  // A stream cut inside the escape sequence that splits the token.
  SecretMasker s(std::vector<std::string>{token});
  EXPECT_EQ(stream(s, {"a ghs_Tok3n/Val\x1b[", "0mue+0123=abc done\n"}),
            (std::vector<std::string>{"a ", "*** done\n", ""}));
  EXPECT_EQ(stream(s, {"b \x1b]0;t", "itle\x07 ok\n"}), (std::vector<std::string>{"b ", "\x1b]0;title\x07 ok\n", ""}));
  // A string sequence that never ends is not held back for ever: past a
  // short bound it is released as it comes.
  SecretMasker open(std::vector<std::string>{token});
  EXPECT_EQ(open.push(OutputStream::Stdout, "x \x1b]0;"), "x ");
  const std::string body(100000, 'a');
  EXPECT_EQ(open.push(OutputStream::Stdout, body), "\x1b]0;" + body);
  EXPECT_EQ(open.push(OutputStream::Stdout, body), body);
  EXPECT_EQ(open.finish(OutputStream::Stdout), "");
  // The forms themselves: none shorter than eight characters for a short value.
  const auto forms = vorn_service::secrets::encoded_forms("abc");
  EXPECT_EQ(forms, (std::vector<std::string>{"eC1hY2Nlc3MtdG9rZW46YWJj"}));
}

// The matcher as plainly as it can be said: the text with every control
// taken out (an unfinished one ends it, and is held back unless `final` or
// long), each value looked for at each place of what is left, longest first,
// and the result put back where the bytes came from.
SecretMasker::Scan reference_scan(const std::vector<std::string>& values, std::string_view bytes, bool final) {
  std::string visible;
  std::vector<std::size_t> origin;
  std::optional<std::size_t> open;
  for (std::size_t at = 0; at < bytes.size();) {
    if (const auto control = vorn_base::terminal::control_at(bytes, at)) {
      if (!control->complete && !final && control->length <= 256) {
        open = at;
        break;
      }
      at += control->length;
      continue;
    }
    visible += bytes[at];
    origin.push_back(at);
    ++at;
  }
  SecretMasker::Scan r;
  std::size_t copied = 0;
  std::optional<std::size_t> held = open;
  for (std::size_t p = 0; p < visible.size();) {
    const std::string_view rest = std::string_view(visible).substr(p);
    const auto match = std::find_if(values.begin(), values.end(), [&](const std::string& v) { return rest.starts_with(v); });
    if (match != values.end()) {
      r.output.append(bytes.substr(copied, origin[p] - copied));
      r.output += "***";
      copied = origin[p + match->size() - 1] + 1;
      p += match->size();
      continue;
    }
    if (!final && std::any_of(values.begin(), values.end(), [&](const std::string& v) {
          return rest.size() < v.size() && std::string_view(v).starts_with(rest);
        })) {
      held = origin[p];
      break;
    }
    ++p;
  }
  if (held) {
    r.output.append(bytes.substr(copied, *held - copied));
    r.held = bytes.substr(*held);
  } else {
    r.output.append(bytes.substr(copied));
  }
  return r;
}

// Generated secrets (from a few letters, so that values, their forms and
// near misses overlap) and texts made of values, encoded forms, pieces of
// them, controls of every kind (some inside a value, some unfinished) and
// plain runs, as whole texts and as streams cut at random places: the
// masker gives what the plain matcher gives, byte for byte.
TEST(SecretMasker, MatchesAsThePlainMatcherDoes) {
  std::mt19937 rng(80);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::string letters = "abAB/+=% \xc3\xa9";
  const std::vector<std::string> controls = {
      "\r", "\x1b[0m", "\x1b[31m", "\x1b]0;title\x07", "\xc2\x9b" "2J", "\xc2\x85", "\x1bP1$q\x1b\\",
      "\x1b", "\x1b[", "\x1b]0;", "\x07", "\x7f", "\x01", "\xc2", "\xc2\xa3", "\n", "\t"};
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> secrets(1 + below(round % 3 == 0 ? 8 : 2));
    for (auto& secret : secrets) {
      const std::size_t length = 1 + below(round % 5 == 0 ? 3 : 12);
      for (std::size_t k = 0; k < length; ++k) secret += letters[below(letters.size())];
    }
    std::vector<std::string> values = secrets;
    for (const auto& secret : secrets)
      for (auto& form : vorn_service::secrets::encoded_forms(secret)) values.push_back(std::move(form));
    std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::vector<std::string> distinct;
    for (auto& v : values)
      if (std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(std::move(v));
    values = std::move(distinct);

    std::string text;
    for (std::size_t piece = below(12); piece-- > 0;) {
      const std::string& value = values[below(values.size())];
      switch (below(6)) {
        case 0:
        case 1:
          text += value;
          break;
        case 2: {
          std::string split = value;
          split.insert(below(split.size() + 1), controls[below(controls.size())]);
          text += split;
          break;
        }
        case 3:
          text += value.substr(0, below(value.size() + 1));
          break;
        case 4:
          text += controls[below(controls.size())];
          break;
        default:
          text += std::string(below(40), "x-e.C"[below(5)]);
          text += letters[below(letters.size())];
      }
    }

    const SecretMasker whole(secrets);
    const std::string expected = reference_scan(values, text, true).output;
    EXPECT_EQ(whole.mask_text(text), vorn_base::lossy_utf8(expected)) << round;
    std::string in_place = text;
    const bool changed = whole.mask_in_place(in_place);
    EXPECT_EQ(in_place, whole.mask_text(text)) << round;
    EXPECT_EQ(changed, in_place != text) << round;

    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t size = 1 + below(std::min<std::size_t>(text.size() - at, 48));
      chunks.push_back(text.substr(at, size));
      at += size;
    }
    std::vector<std::string> want;
    std::string carry;
    for (const auto& chunk : chunks) {
      auto s = reference_scan(values, carry + chunk, false);
      want.push_back(std::move(s.output));
      carry = std::move(s.held);
    }
    want.push_back(reference_scan(values, carry, true).output);
    SecretMasker streamed(secrets);
    EXPECT_EQ(stream(streamed, chunks), want) << round;
  }
}

}  // namespace

