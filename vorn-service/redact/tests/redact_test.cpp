// The credential redactor over the texts that diagnostics carry.

#include "vorn_native/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn_native {
namespace {

TEST(Redact, TableOfTexts) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain line", "plain line"},
      // user information in URLs; the host and path stay
      {"clone https://bob:hunter2@git.example/r.git done", "clone https://[redacted]@git.example/r.git done"},
      {"http://user@host:8080/x", "http://[redacted]@host:8080/x"},
      // an "@" only after the authority's end is no user information
      {"see http://host/a@b and http://h?q=@x", "see http://host/a@b and http://h?q=@x"},
      // only the first "@" of an authority ends the user information
      {"https://a@b@c/p", "https://[redacted]@b@c/p"},
      // the scheme search is case-sensitive
      {"HTTPS://bob:pw@host/", "HTTPS://bob:pw@host/"},
      // white space, including Unicode's, ends an authority
      {"https://host\xe2\x80\x83@x", "https://host\xe2\x80\x83@x"},
      {"https://u@h https://v@i", "https://[redacted]@h https://[redacted]@i"},
      // key=value pairs, the key as written, the value up to its end
      {"API_KEY=abc123 next", "API_KEY=[redacted] next"},
      {"a?token=t1&password=p2'x", "a?token=[redacted]&password=[redacted]'x"},
      {"secret=\"quoted\"", "secret=[redacted]\"quoted\""},
      {"Access_Token=xyz", "Access_Token=[redacted]"},
      {"apikey=1;2,3)", "apikey=[redacted]"},
      // the needle need not start a word, and an empty value is replaced too
      {"mytoken=v", "mytoken=[redacted]"},
      {"ends with token=", "ends with token=[redacted]"},
      // a colon is no "=": only the bearer rule catches this header
      {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
      {"authorization=Basic xyz", "authorization=[redacted] xyz"},
      {"BEARER tok&x", "BEARER [redacted]&x"},
      // the passes together
      {"https://u:p@h/?token=zz", "https://[redacted]@h/?token=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_diagnostic(c.in), c.out) << c.in;
}

TEST(Redact, ManyMatchesInOneLongLine) {
  std::string in, out;
  for (int i = 0; i < 2000; ++i) {
    in += "token=secret" + std::to_string(i) + " https://u" + std::to_string(i) + "@h/ ";
    out += "token=[redacted] https://[redacted]@h/ ";
  }
  EXPECT_EQ(redact_diagnostic(in), out);
}

}  // namespace
}  // namespace vorn_native
