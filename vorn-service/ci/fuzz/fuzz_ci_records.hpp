// What every CI record fuzz target checks: reading arbitrary bytes never
// crashes, and a record that reads writes back to a text that reads to the
// same bytes again.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

template <class Read, class Write>
int fuzz_round_trip(const std::uint8_t* data, std::size_t size, Read read, Write write) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = read(text);
  if (!first) return 0;
  std::string once = write(*first);
  auto second = read(once);
  if (!second) std::abort();
  if (write(*second) != once) std::abort();
  return 0;
}
