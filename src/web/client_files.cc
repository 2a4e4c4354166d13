/*
 * Serves the embedded client: the page with its full set of security headers, and every other
 * embedded file only under its exact name and only when its extension maps to a content type.
 */
#include "web/client_files.h"

#include <string>
#include <utility>

namespace tolvo::web {
namespace {

// By extension. HTML is not among them: a page served as an asset would go
// without the page's security policy.
constexpr std::pair<std::string_view, std::string_view> kAssetTypes[] = {
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
};

}  // namespace

std::optional<std::string_view> asset_type(std::string_view file) {
  // The type comes from what follows the last dot, so "app.js.map" is looked up as ".map" and gets
  // none; the match is case-sensitive, so ".JS" gets none either.
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  for (const auto& [extension, type] : kAssetTypes) {
    if (file.substr(dot) == extension) return type;
  }
  return std::nullopt;
}

server::Response index_page() {
  server::Response r;
  r.body = std::string(embedded::index_html);
  r.with_header("content-type", "text/html; charset=utf-8")
      .with_header("content-security-policy", std::string(kPagePolicy))
      .with_header("x-content-type-options", "nosniff")
      .with_header("x-frame-options", "DENY")
      .with_header("cache-control", "no-cache");
  return r;
}

server::Response web_asset(std::string_view file) {
  const auto type = asset_type(file);
  // The extension is checked before the name, so the page is refused here even though it is
  // embedded.
  if (!type) return server::plain_text(404, "no such file");
  for (const embedded::File& asset : embedded::files) {
    // Names are compared as whole string views, so a name with a trailing NUL does not match.
    if (asset.name == file) {
      server::Response r;
      r.body = std::string(asset.bytes);
      r.with_header("content-type", std::string(*type))
          .with_header("x-content-type-options", "nosniff")
          .with_header("cache-control", "no-cache");
      return r;
    }
  }
  return server::plain_text(404, "no such file");
}

}  // namespace tolvo::web
