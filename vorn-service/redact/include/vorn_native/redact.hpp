#pragma once
// The credential redactor for diagnostics that reach a person or a program
// outside the daemon: job errors, job log lines and setup event details.
// The daemon's own masker removes the secret values it knows; this catches
// the credentials it cannot know: user information in http(s) URLs, the
// values of well-known credential keys written as `key=value`, and bearer
// credentials. Pure, linear in the text, and it never fails.

#include <string>
#include <string_view>

namespace vorn_native {

inline constexpr std::string_view kRedactedUserinfo = "[redacted]@";
inline constexpr std::string_view kRedactedValue = "[redacted]";

// A redacted copy of `text`, in three passes:
// 1. for "https://" then "http://" (matched exactly): when the authority (up
//    to white space, "/" or "?") holds an "@", everything after the scheme
//    through the first "@" becomes "[redacted]@";
// 2. for each key of token, access_token, password, secret, api_key, apikey,
//    authorization, matched without regard to ASCII case and followed by "=":
//    the value (up to white space, "&", a double or a single quote; possibly
//    empty) becomes "[redacted]", the key stays as written;
// 3. the same for the value after "bearer " (any ASCII case), so that an
//    "Authorization: Bearer ..." header is not shown in the clear.
// White space is the Unicode White_Space set.
[[nodiscard]] std::string redact_diagnostic(std::string_view text);

}  // namespace vorn_native
