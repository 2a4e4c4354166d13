// The web client as the server hands it out: the files of src/web/client/,
// carried inside the program (every file there is embedded at build time, a
// new one with no build edit) and served without sign-in, byte for byte,
// with fixed security and cache headers.
#ifndef TOLVO_WEB_CLIENT_FILES_H_
#define TOLVO_WEB_CLIENT_FILES_H_

#include <optional>
#include <span>
#include <string_view>

#include "server/http.h"

namespace tolvo::web {

namespace embedded {
// One file of src/web/client/: its name and its bytes.
struct File {
  std::string_view name;
  std::string_view bytes;
};
// Every file, in name order.
extern const std::span<const File> files;
// The ones named in code, each by its file name ("app.js": app_js).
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

// GET /web/{file}, file percent-decoded: the embedded file of that name,
// compared byte for byte, with the content type of its extension: ".js"
// "text/javascript; charset=utf-8", ".css" "text/css; charset=utf-8",
// ".svg" "image/svg+xml". Anything else is 404 "no such file": a name no
// file has, a file of another kind, and the page ("index.html"), which is
// served only as the page, with its policy.
server::Response web_asset(std::string_view file);

// The content type web_asset serves a file of this name with, by its
// extension; none for a kind it does not serve.
std::optional<std::string_view> asset_type(std::string_view file);

}  // namespace tolvo::web

#endif  // TOLVO_WEB_CLIENT_FILES_H_
