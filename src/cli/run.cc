/*
 * Turns a command line into an exit status. run parses the arguments and either writes a parser
 * exit's text to the stream it names, or hands the parsed Cli to dispatch. dispatch visits the
 * command variant, and a group's subcommand variant after it, to call exactly one command body.
 * Each body's Status becomes 0 or an error through zero_or, except fsck, whose body already yields
 * a status. A failure becomes one prefixed line on err and status 1. Only after the command has
 * finished are out and then err flushed, so a buffered write that was lost can still turn success
 * into status 1.
 */
#include "cli/run.h"

#include <cerrno>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/access_commands.h"
#include "cli/downgrade_command.h"
#include "cli/folder_commands.h"
#include "cli/fsck_command.h"
#include "cli/init_command.h"
#include "cli/token_commands.h"
#include "cli/user_commands.h"
#include "util/constants.h"
#include "util/error.h"

namespace tolvo::cli {

namespace {

// A body that ends with 0 or an error.
Result<uint8_t> zero_or(Status s) {
  // Moves the error out of the Status so that its whole chain reaches run unchanged; any success
  // maps to exit status 0.
  if (!s) return std::unexpected(std::move(s.error()));
  return 0;
}

// Flushes `stream`; false when anything written to it was lost.
bool flushed(std::ostream& stream, int* os_error) {
  // Cleared first so that errno afterwards reflects only this flush. A stream that fails without
  // setting errno leaves 0, which run reports as a plain stream failure.
  errno = 0;
  stream.flush();
  *os_error = errno;
  // failbit and badbit stay set once set, so a write that failed long before this flush also
  // counts as lost.
  return !stream.fail();
}

}  // namespace

Result<uint8_t> dispatch(const Cli& cli, std::ostream& out, std::ostream& err,
                         const ServeRunner& serve) {
  // The outer visit picks the top-level command, and each group visits again on its own subcommand
  // variant. The last else of each inner visit takes whatever alternative is left.
  return std::visit(
      [&](const auto& cmd) -> Result<uint8_t> {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, CliCommand::Init>) {
          return zero_or(init_command(cmd, out));
        } else if constexpr (std::is_same_v<T, UserCommand>) {
          return std::visit(
              [&](const auto& sub) -> Result<uint8_t> {
                using S = std::decay_t<decltype(sub)>;
                if constexpr (std::is_same_v<S, UserCommand::Add>) {
                  return zero_or(user_add_command(sub, out));
                } else if constexpr (std::is_same_v<S, UserCommand::List>) {
                  return zero_or(user_list_command(sub, out));
                } else {
                  return zero_or(user_remove_command(sub, out));
                }
              },
              cmd.command);
        } else if constexpr (std::is_same_v<T, TokenCommand>) {
          return std::visit(
              [&](const auto& sub) -> Result<uint8_t> {
                using S = std::decay_t<decltype(sub)>;
                if constexpr (std::is_same_v<S, TokenCommand::Add>) {
                  return zero_or(token_add_command(sub, out));
                } else if constexpr (std::is_same_v<S, TokenCommand::List>) {
                  return zero_or(token_list_command(sub, out));
                } else {
                  return zero_or(token_remove_command(sub, out));
                }
              },
              cmd.command);
        } else if constexpr (std::is_same_v<T, FolderCommand>) {
          return std::visit(
              [&](const auto& sub) -> Result<uint8_t> {
                using S = std::decay_t<decltype(sub)>;
                if constexpr (std::is_same_v<S, FolderCommand::Add>) {
                  return zero_or(folder_add_command(sub, out));
                } else if constexpr (std::is_same_v<S, FolderCommand::List>) {
                  return zero_or(folder_list_command(sub, out));
                } else {
                  return zero_or(folder_rename_command(sub, out));
                }
              },
              cmd.command);
        } else if constexpr (std::is_same_v<T, CliCommand::Grant>) {
          // Grant and Revoke share one body; Revoke passes nullopt in place of an access level.
          return zero_or(set_access_command(cmd.data, cmd.folder, cmd.user, cmd.access, out));
        } else if constexpr (std::is_same_v<T, CliCommand::Revoke>) {
          return zero_or(set_access_command(cmd.data, cmd.folder, cmd.user, std::nullopt, out));
        } else if constexpr (std::is_same_v<T, CliCommand::Serve>) {
          // Reached only when the parsed command is serve and no runner was handed in; every other
          // command runs without one.
          if (!serve) fatal("this program was built without the server");
          return zero_or(serve(cmd, out, err));
        } else if constexpr (std::is_same_v<T, CliCommand::Fsck>) {
          // Not wrapped in zero_or, because its result is already the exit status to use.
          return fsck_command(cmd, out);
        } else {
          // Compilation stops here if the command variant gains an alternative that no branch
          // above handles.
          static_assert(std::is_same_v<T, CliCommand::Downgrade>);
          return zero_or(downgrade_command(cmd, out));
        }
      },
      cli.command.command);
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        const ServeRunner& serve) {
  int status;
  auto parsed = Cli::parse(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    (exit->to_stdout ? out : err) << exit->text;
    status = exit->status;
  } else {
    Result<uint8_t> r = dispatch(std::get<Cli>(parsed), out, err, serve);
    if (r) {
      status = *r;
    } else {
      // The error's fmt renders the whole chain; the status is 1 whatever the error was.
      err << kProgramName << ": " << r.error().fmt() << '\n';
      status = 1;
    }
  }

  int os_error = 0;
  if (!flushed(out, &os_error)) {
    // An errno of 0 means the stream failed without an OS cause, for example a stream buffer that
    // refuses writes.
    Error e = os_error != 0 ? Error::os(os_error) : Error::msg("the stream failed");
    err << kProgramName << ": " << std::move(e).context("write standard output").fmt() << '\n';
    // A nonzero status from the command, such as a usage error's 2, is kept; only a success is
    // overturned.
    if (status == 0) status = 1;
  }
  // Nothing can be said about a standard error that cannot be written, but a
  // success must not be claimed over a warning that was lost.
  if (!flushed(err, &os_error) && status == 0) status = 1;
  return status;
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err, const ServeRunner& serve) {
  std::vector<std::string> args;
  // Starts at 1 to skip argv[0], the program's own name, which the span overload must not receive.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(args, out, err, serve);
}

}  // namespace tolvo::cli
