/*
 * Runs the serve subcommand: copies the parsed command-line arguments into ServeOptions and calls
 * serve with the app's start hooks.
 */
#include "server/serve_command.h"

#include "server/serve.h"
#include "server/start_hooks.h"

namespace tolvo::server {

Status serve_command(const cli::CliCommand::Serve& args, std::ostream& out, std::ostream& err) {
  ServeOptions options;
  options.data = args.data;
  options.listen = args.listen;
  options.behind_tls_proxy = args.behind_tls_proxy;
  options.link_url = args.link_url;
  options.threads = 0;  // one per CPU
  return serve(options, start_hooks(), out, err);
}

}  // namespace tolvo::server
