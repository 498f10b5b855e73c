#pragma once
// A directory that this value created and that is removed, with everything in
// it, when the value is dropped.

#include <expected>
#include <filesystem>
#include <string_view>

#include "vorn_base/io_error.hpp"

namespace hosket_api::platform::fs::temporary {

using vorn_base::IoError;

// Longest prefix a temporary-directory name may start with, in bytes.
inline constexpr std::size_t kMaxPrefixLen = 128;
// Random characters after the prefix, drawn from A-Z, a-z and 0-9.
inline constexpr std::size_t kRandomNameLen = 16;

class TemporaryDirectory {
 public:
  // A new directory named prefix + 16 random characters inside `directory`,
  // mode 0700; a clash draws a new name. The prefix is at most 128 bytes of
  // UTF-8, not "." or "..", without control characters or any of \ / < > : "
  // | ? *; a bad one is invalid-input "invalid temporary-directory prefix"
  // and nothing is created.
  [[nodiscard]] static std::expected<TemporaryDirectory, IoError> in_directory(const std::filesystem::path& directory,
                                                                 std::string_view prefix);
  // in_directory(the system temporary directory, "hosket-").
  [[nodiscard]] static std::expected<TemporaryDirectory, IoError> create();

  ~TemporaryDirectory();
  // Takes over the directory; the moved-from value removes nothing.
  // Assigning over a value removes its own directory first.
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // The directory's path; empty once moved from.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

// Whether `prefix` may start a temporary-directory name.
bool valid_temporary_prefix(std::string_view prefix);

}  // namespace hosket_api::platform::fs::temporary
