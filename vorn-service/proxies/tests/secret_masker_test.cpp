// The secret masker on whole texts and on streams cut at every place.
#include "vorn_service/secret_masker.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
      {{"a secr", "ez"}, {"a ", "secrez", ""}},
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
  EXPECT_EQ(second.bytes, "*** done");
  SecretMasker none;
  EXPECT_EQ(none.mask_engine_event({OutputStream::Stdout, "secret12"}).bytes, "secret12");
}

}  // namespace
