# Run as a script at build time: writes the header OUT that holds each asset
# file as a string_view constant. Arguments: OUT, then NAMES and FILES as
# parallel ";"-lists. The bytes are written as hexadecimal escapes, so any
# text (quotes, backslashes, non-ASCII) survives unchanged.
set(content "#pragma once\n// Generated from the asset files of vorn-service/ui/assets; do not edit.\n#include <string_view>\nnamespace vorn_service::ci::ui::page::embedded {\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Break the literal every 64 bytes; adjacent literals join.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n\"" escaped "${escaped}")
  string(APPEND content "inline constexpr std::string_view ${name}{\n\"${escaped}\", ${size}};\n")
endforeach()
string(APPEND content "}  // namespace vorn_service::ci::ui::page::embedded\n")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
