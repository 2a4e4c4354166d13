/*
 * Runs the store's consistency check on a data directory, which is opened or created first, and
 * prints a line of counts, then each problem as an `error:` line, then either `clean` with status
 * 0 or the problem count with status 1. Failing to open the store or to run the check is returned
 * as an error instead.
 */
#include "cli/fsck_command.h"

#include <fmt/format.h>

#include "store/fsck.h"
#include "store/repo.h"

namespace tolvo::cli {

Result<uint8_t> fsck_command(const CliCommand::Fsck& args, std::ostream& out) {
  auto repo = store::Repo::open_or_create(args.data.string());
  if (!repo) return fail(std::move(repo.error()));
  auto report = store::fsck(**repo);
  if (!report) return fail(std::move(report.error()));
  out << fmt::format("{} namespace(s), {} commits, {} revisions, {} chunks, {} unreferenced\n",
                     report->namespaces, report->commits, report->revisions, report->chunks,
                     report->unreferenced);
  for (const std::string& problem : report->problems) out << "error: " << problem << '\n';
  if (report->problems.empty()) {
    out << "clean\n";
    return 0;
  }
  out << report->problems.size() << " error(s)\n";
  return 1;
}

}  // namespace tolvo::cli
