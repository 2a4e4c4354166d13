/*
 * Runs the store's downgrade on the data directory, then writes its report line to out, or returns
 * its error.
 */
#include "cli/downgrade_command.h"

#include "store/downgrade.h"

namespace tolvo::cli {

Status downgrade_command(const CliCommand::Downgrade& args, std::ostream& out) {
  auto report = store::downgrade_data_dir(args.data.string());
  if (!report) return fail(std::move(report.error()));
  out << *report << '\n';
  return {};
}

}  // namespace tolvo::cli
