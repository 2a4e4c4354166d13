/*
 * Defines the serve command's body, which returns a failure Status without reading its arguments.
 */
#include "cli/serve_command.h"

namespace tolvo::cli {

Status serve_command(const CliCommand::Serve& /*args*/) { return fail("not built yet"); }

}  // namespace tolvo::cli
