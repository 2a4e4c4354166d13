#include "app/serve_command.h"

#include "app/start_hooks.h"
#include "server/serve.h"

namespace tolvo::app {

Status serve_command(const cli::CliCommand::Serve& args, std::ostream& out, std::ostream& err) {
  server::ServeOptions options;
  options.data = args.data;
  options.listen = args.listen;
  options.behind_tls_proxy = args.behind_tls_proxy;
  options.link_url = args.link_url;
  options.threads = 0;  // one per CPU
  return server::serve(options, start_hooks(), out, err);
}

}  // namespace tolvo::app
