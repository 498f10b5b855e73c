#pragma once
// A directory held open so that its entries are examined and read by name:
// each operation looks up one component beneath the open directory instead
// of resolving a whole path again, which is most of the cost of a walk over
// a large tree. The operations are the path-based context ones of fs.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "hosket_api/platform/fs.hpp"

namespace hosket_api::platform::fs {

class ContextDirectory {
 public:
  // The directory at `path` (links in it followed, as a path lookup would).
  [[nodiscard]] static std::expected<ContextDirectory, IoError> open(const std::filesystem::path& path);
  [[nodiscard]] std::expected<ContextPathMetadata, IoError> metadata_no_follow(const std::string& name) const;
  // The read of an entry whose metadata_no_follow the caller has just taken
  // and found to be a regular file: that look stands for the read's own
  // first one (a link put there since is still refused, as the file is
  // opened without following it), one stat fewer per file of a large tree.
  [[nodiscard]] std::expected<ContextFileObservation, IoError> read_examined_file_bounded(const std::string& name,
                                                                                          std::uint64_t limit) const;
  [[nodiscard]] std::expected<std::filesystem::path, IoError> read_link(const std::string& name) const;

 private:
  explicit ContextDirectory(File dir) : dir_(std::move(dir)) {}
  File dir_;
};

}  // namespace hosket_api::platform::fs
