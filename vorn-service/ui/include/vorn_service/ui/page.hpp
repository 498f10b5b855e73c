#pragma once
// The dashboard's own pages: the dashboard, the widget's bubble and panel,
// their scripts and style sheets. They are source files of this folder,
// compiled into the program, so nothing is read from disk at run time and
// the bytes served are exactly those of the source tree.

#include <span>
#include <string_view>

#include "hosket_api/http_server.hpp"

namespace vorn_service::ci::ui::page {

struct Asset {
  std::string_view path;  // "/app.js"; the dashboard page is "/"
  std::string_view content_type;
  std::string_view body;
};

// Every asset, the dashboard page first.
[[nodiscard]] std::span<const Asset> assets();

// The asset of exactly this path (letter case included), else the dashboard
// page.
[[nodiscard]] const Asset& asset_for(std::string_view path);

// 200 with the asset's content type, "cache-control: no-store" and its text;
// a bare 500 when a header cannot be set.
[[nodiscard]] hosket_api::http_server::Response response(std::string_view path);

}  // namespace vorn_service::ci::ui::page
