// The web client as the server hands it out: four files carried inside the
// program (embedded at build time from src/web/client/) and served without
// sign-in, byte for byte, with fixed security and cache headers.
#ifndef TOLVO_WEB_CLIENT_FILES_H_
#define TOLVO_WEB_CLIENT_FILES_H_

#include <string_view>

#include "server/http.h"

namespace tolvo::web {

namespace embedded {
extern const std::string_view index_html;
extern const std::string_view app_js;
extern const std::string_view app_css;
extern const std::string_view icon_svg;
}  // namespace embedded

// The page's security policy: the script and the style sheet only from this
// server (no inline script or style), previews from blob: and data:, and no
// framing of the page by anyone.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self'; frame-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

// GET / and GET /s/{link}: the page, whatever the request.
server::Response index_page();

// GET /web/{file}, file percent-decoded: "app.js", "app.css" or "icon.svg",
// compared byte for byte; anything else (also "index.html") is 404
// "no such file".
server::Response web_asset(std::string_view file);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_CLIENT_FILES_H_
