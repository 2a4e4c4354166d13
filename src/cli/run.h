// The program's entry: parses the command line, runs one command and turns
// the outcome into the process's exit status.
//
// Exit statuses: 0 for a command that succeeded (a `fsck` that found nothing,
// a `serve` ended by a shutdown signal), for help and for the version; 1 for
// a command that failed, with the one line "tolvo-server: " and the whole
// error chain on `err`, and for a `fsck` that found problems, with nothing on
// `err`; 2 for a command line that does not parse or a command group without
// its subcommand, with the parser's message or the group's help on `err`.
//
// Whatever was written to `out` is flushed before the status is decided: an
// output that could not be written (a closed pipe, a full disk) fails the
// command, so that a lost result is never reported as success.
#ifndef TOLVO_CLI_RUN_H_
#define TOLVO_CLI_RUN_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "cli/cli.h"
#include "util/error.h"

namespace tolvo::cli {

// Runs the `serve` command to its end: success after a shutdown signal.
// "listening on" goes to out, warnings to err. The server is a module of its
// own built on this one, so the program hands its runner in rather than the
// command line reaching up to it.
using ServeRunner =
    std::function<Status(const CliCommand::Serve& args, std::ostream& out, std::ostream& err)>;

// `args` excludes the program's name. A program that parses `serve` without
// a serve runner is built wrong: it aborts.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        const ServeRunner& serve = {});

// As above, with the process's own arguments (argv[0] is the program).
int run(int argc, char** argv, std::ostream& out, std::ostream& err,
        const ServeRunner& serve = {});

// Runs the parsed command: its exit status, or its failure. The
// administration commands run on the calling thread.
Result<uint8_t> dispatch(const Cli& cli, std::ostream& out, std::ostream& err,
                         const ServeRunner& serve = {});

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_RUN_H_
