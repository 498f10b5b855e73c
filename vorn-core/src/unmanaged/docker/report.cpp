// Reading Docker's disk-usage report and volume inspections. nlohmann's DOM
// keeps the last of two equal keys, so the reader watches the keys of
// every record object to refuse a listed key given twice.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/json_reader.hpp"
#include "vorn_core/unmanaged/docker.hpp"

namespace vorn_core::unmanaged::docker {
namespace {

using nlohmann::json;

// The kind of object the reader is inside, carried as the integer tag of an open object. None
// marks an object whose keys are not watched, since listed_keys gives it an empty set.
enum class Record : std::uint8_t { None, DfRoot, Image, Container, Volume, BuildCache, Inspected };

// These sets must name the same keys as the read functions below. A key that is read there but
// left out here could be given twice without refusal. The std::less<> comparator lets a
// string_view be looked up without building a string.
const std::set<std::string, std::less<>>& listed_keys(Record record) {
  static const std::set<std::string, std::less<>> kNone;
  static const std::set<std::string, std::less<>> kRoot = {"Images", "Containers", "Volumes", "BuildCache"};
  static const std::set<std::string, std::less<>> kImage = {"ID",        "Repository", "Tag",       "Digest",
                                                            "CreatedAt", "Size",       "Containers"};
  static const std::set<std::string, std::less<>> kContainer = {"ID", "CreatedAt", "Labels", "Size", "State"};
  static const std::set<std::string, std::less<>> kVolume = {"Name", "Labels", "Links", "Size"};
  static const std::set<std::string, std::less<>> kBuildCache = {"ID", "Size", "CreatedAt", "InUse"};
  static const std::set<std::string, std::less<>> kInspected = {"Name", "CreatedAt", "Labels"};
  switch (record) {
    case Record::DfRoot: return kRoot;
    case Record::Image: return kImage;
    case Record::Container: return kContainer;
    case Record::Volume: return kVolume;
    case Record::BuildCache: return kBuildCache;
    case Record::Inspected: return kInspected;
    case Record::None: break;
  }
  return kNone;
}

// Turns the root key that holds a list into the kind of its elements. Under some other root key
// the elements become None, so repeated keys in data the report does not use are tolerated.
Record element_record(std::string_view root_key) {
  if (root_key == "Images") return Record::Image;
  if (root_key == "Containers") return Record::Container;
  if (root_key == "Volumes") return Record::Volume;
  if (root_key == "BuildCache") return Record::BuildCache;
  return Record::None;
}

// Parses strictly (one value, JSON whitespace around it) and reports a listed
// key given twice in a record object as unreadable.
std::optional<json> parse_document(std::string_view text, bool df_report) {
  // The JSON reader would skip a byte-order mark; the document is only JSON
  // whitespace around one value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  vorn_core::json::UniqueKeys rule;
  // Which record an object is: the report's root and the elements of its
  // lists, or each element of the inspection's list.
  rule.tag = [&](std::span<const vorn_core::json::OpenValue> enclosing) {
    // The enclosing values run from the outermost inwards. In {"Images":[{"ID":"a"}]} the inner
    // object has two around it: the root, tagged DfRoot with last key Images, and the list, so it
    // becomes Image. An object nested deeper has more than two and stays None.
    Record record = Record::None;
    if (df_report) {
      if (enclosing.empty()) record = Record::DfRoot;
      else if (enclosing.size() == 2 && !enclosing[1].object && Record(enclosing[0].tag) == Record::DfRoot)
        record = element_record(enclosing[0].last_key);
    } else if (enclosing.size() == 1 && !enclosing[0].object) {
      // An inspection is a bare list, so its records have exactly one list around them. The Labels
      // object inside a record sits deeper and stays None; a label given twice there keeps its
      // last value.
      record = Record::Inspected;
    }
    return int(record);
  };
  rule.guarded = [](const vorn_core::json::OpenValue& object, std::size_t, std::string_view key) {
    return listed_keys(Record(object.tag)).contains(key);
  };
  auto parsed = vorn_core::json::parse_unique_keys(text, rule);
  // A syntax error and a repeated listed key end the same way, and callers cannot tell them apart.
  if (!parsed || parsed->repeated) return std::nullopt;
  return std::move(parsed->doc);
}

// A listed text field: missing reads as empty, anything but a string is a fault.
bool text_field(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  // JSON null counts as present and is not a string, so it is refused, as is a bare number such as
  // 12.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Reads an optional list of objects with read_one. A missing key leaves the list empty, while one
// bad element fails the whole list. On failure out may already hold earlier elements, so a caller
// must drop it, as read_system_df does with its report.
template <typename T, typename ReadOne>
bool list_field(const json& object, const char* key, std::vector<T>& out, ReadOne read_one) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_array()) return false;
  out.reserve(it->size());
  for (const json& element : *it) {
    if (!element.is_object()) return false;
    T record;
    if (!read_one(element, record)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

// Sizes and counts stay as the text Docker gave. The chain stops at the first field of a wrong
// type.
bool read_image(const json& o, DfImage& r) {
  return text_field(o, "ID", r.id) && text_field(o, "Repository", r.repository) && text_field(o, "Tag", r.tag) &&
         text_field(o, "Digest", r.digest) && text_field(o, "CreatedAt", r.created_at) &&
         text_field(o, "Size", r.size) && text_field(o, "Containers", r.containers);
}
bool read_container(const json& o, DfContainer& r) {
  return text_field(o, "ID", r.id) && text_field(o, "CreatedAt", r.created_at) && text_field(o, "Labels", r.labels) &&
         text_field(o, "Size", r.size) && text_field(o, "State", r.state);
}
bool read_volume(const json& o, DfVolume& r) {
  return text_field(o, "Name", r.name) && text_field(o, "Labels", r.labels) && text_field(o, "Links", r.links) &&
         text_field(o, "Size", r.size);
}
bool read_build_cache(const json& o, DfBuildCache& r) {
  return text_field(o, "ID", r.id) && text_field(o, "Size", r.size) && text_field(o, "CreatedAt", r.created_at) &&
         text_field(o, "InUse", r.in_use);
}
bool read_inspected(const json& o, InspectedVolume& r) {
  if (!text_field(o, "Name", r.name) || !text_field(o, "CreatedAt", r.created_at)) return false;
  auto it = o.find("Labels");
  // Here Labels is an object or null, unlike the single text of the disk-usage records. Null and
  // missing both mean no labels.
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) return false;
    r.labels.insert_or_assign(key, value.get<std::string>());
  }
  return true;
}

}  // namespace

// An empty object gives a report with four empty lists, while a root that is not an object is
// Unreadable. One bad record refuses the whole report, so a caller does not get part of one.
std::expected<SystemDfReport, Unreadable> read_system_df(std::string_view text) {
  auto doc = parse_document(text, true);
  if (!doc || !doc->is_object()) return std::unexpected(Unreadable{});
  SystemDfReport report;
  if (!list_field(*doc, "Images", report.images, read_image) ||
      !list_field(*doc, "Containers", report.containers, read_container) ||
      !list_field(*doc, "Volumes", report.volumes, read_volume) ||
      !list_field(*doc, "BuildCache", report.build_cache, read_build_cache))
    return std::unexpected(Unreadable{});
  return report;
}

std::expected<std::vector<InspectedVolume>, Unreadable> read_inspected_volumes(std::string_view text) {
  auto doc = parse_document(text, false);
  // An empty list is a good answer with no volumes; an object at the root is refused.
  if (!doc || !doc->is_array()) return std::unexpected(Unreadable{});
  std::vector<InspectedVolume> volumes;
  volumes.reserve(doc->size());
  for (const json& element : *doc) {
    if (!element.is_object()) return std::unexpected(Unreadable{});
    InspectedVolume volume;
    if (!read_inspected(element, volume)) return std::unexpected(Unreadable{});
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace vorn_core::unmanaged::docker
