// The server as bench/web_download_bench.sh runs it: the program's own
// start-up, with the view routes of the web (file content, archives)
// mounted under /v1/ns/{ns} behind the folder's access layer beside the
// sync API, whether or not the program's router mounts them yet.
//
//   web_serve DATA_DIR ADDRESS
#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>

#include "app/start_hooks.h"
#include "protocol/request.h"
#include "server/pipeline.h"
#include "server/router.h"
#include "server/routes.h"
#include "server/serve.h"
#include "util/socket_address.h"
#include "web/web_routes.h"

using namespace tolvo;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_serve DATA_DIR ADDRESS\n");
    return 2;
  }
  auto address = SocketAddress::parse(argv[2]);
  if (!address) {
    std::fprintf(stderr, "%s\n", address.error().c_str());
    return 2;
  }
  server::ServeOptions options;
  options.data = argv[1];
  options.listen = *address;
  server::StartHooks hooks = app::start_hooks();
  hooks.build_router = [](std::shared_ptr<server::AppState> state) {
    server::AppRoutes routes;
    server::add_sync_routes(state, routes);
    server::RouteGroup views(protocol::kWebViewBodyLimit);
    for (const web::ViewRoute& r : web::content_routes()) {
      views.route({r.method}, r.suffix, web::view_route(state, r));
    }
    routes.signed_in.mount("/v1/ns/{ns}", views, [state](server::Handler next) {
      return server::folder_access_layer(state, std::move(next));
    });
    return server::assemble_application(std::move(state), std::move(routes));
  };
  auto st = server::serve(options, hooks, std::cout, std::cerr);
  if (!st) {
    std::fprintf(stderr, "error: %s\n", st.error().fmt().c_str());
    return 1;
  }
  return 0;
}
