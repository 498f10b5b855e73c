/*
 * Serves the compiled-in pages, scripts and style sheets from one fixed table. A path is matched
 * against the table, and the entry found supplies the body and content type of the response. A
 * path that matches nothing still gets a page, so this code never answers 404.
 */
#include "vorn_service/ui/page.hpp"

#include "ui_assets.hpp"

namespace vorn_service::ci::ui::page {
namespace {

namespace hs = hosket_api::http_server;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";

// The dashboard page must stay first: asset_for falls back to index 0, and assets() promises the
// same order to its callers.
const Asset kAssets[] = {
    {"/", kHtml, embedded::kIndexHtml},
    {"/app.js", kJs, embedded::kAppJs},
    {"/app.css", kCss, embedded::kAppCss},
    {"/shared.js", kJs, embedded::kSharedJs},
    {"/widget/panel", kHtml, embedded::kPanelHtml},
    {"/widget/bubble", kHtml, embedded::kBubbleHtml},
    {"/widget/widget.js", kJs, embedded::kWidgetJs},
    {"/widget/widget.css", kCss, embedded::kWidgetCss},
};

}  // namespace

std::span<const Asset> assets() { return kAssets; }

const Asset& asset_for(std::string_view path) {
  for (const auto& a : kAssets)
    if (a.path == path) return a;
  return kAssets[0];
}

hs::Response response(std::string_view path) {
  const Asset& a = asset_for(path);
  auto made = hs::Response::create(200, std::string(a.body));
  if (!made) return hs::Response::empty(500);
  auto typed = std::move(*made).with_header("content-type", a.content_type);
  if (!typed) return hs::Response::empty(500);
  auto stored = std::move(*typed).with_header("cache-control", "no-store");
  if (!stored) return hs::Response::empty(500);
  return std::move(*stored);
}

}  // namespace vorn_service::ci::ui::page
