#include "app/serve_command.h"

#include "app/start_hooks.h"
#include "server/memory_trim.h"
#include "server/serve.h"

namespace tolvo::app {

Status serve_command(const cli::CliCommand::Serve& args, std::ostream& out, std::ostream& err) {
  // Before the server starts a thread: glibc settles how many arenas it
  // makes once it has made eight (memory_trim.h).
  if (auto st = server::bound_arenas(); !st) return st;
  server::ServeOptions options;
  options.data = args.data;
  options.listen = args.listen;
  options.behind_tls_proxy = args.behind_tls_proxy;
  options.link_url = args.link_url;
  options.threads = 0;  // one per CPU
  return server::serve(options, start_hooks(), out, err);
}

}  // namespace tolvo::app
