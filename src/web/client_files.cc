#include "web/client_files.h"

#include <string>

namespace tolvo::web {
namespace {

struct Asset {
  std::string_view name;
  std::string_view type;
  const std::string_view* bytes;
};

// The page itself is not among them: it is served only as the page.
constexpr Asset kAssets[] = {
    {"app.js", "text/javascript; charset=utf-8", &embedded::app_js},
    {"app.css", "text/css; charset=utf-8", &embedded::app_css},
    {"icon.svg", "image/svg+xml", &embedded::icon_svg},
};

}  // namespace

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
  for (const Asset& asset : kAssets) {
    if (asset.name == file) {
      server::Response r;
      r.body = std::string(*asset.bytes);
      r.with_header("content-type", std::string(asset.type))
          .with_header("x-content-type-options", "nosniff")
          .with_header("cache-control", "no-cache");
      return r;
    }
  }
  return server::plain_text(404, "no such file");
}

}  // namespace tolvo::web
