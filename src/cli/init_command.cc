#include "cli/init_command.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/admin.h"
#include "store/data_dir.h"
#include "store/repo.h"

namespace tolvo::cli {

Status init_command(const CliCommand::Init& args, std::ostream& out) {
  const std::string data = args.data.string();
  if (auto st = store::create_data_dir(data); !st) return st;

  const std::string token_path = store::data_path(data, store::kTokenFile);
  struct stat st;
  if (::stat(token_path.c_str(), &st) == 0) return fail(fmt::format("{} already has a token", data));
  if (::stat(store::data_path(data, store::kMetaFile).c_str(), &st) == 0) {
    return fail(fmt::format(
        "{} already holds a server's data: add users and tokens with `tolvo-server user add` "
        "and `tolvo-server token add`",
        data));
  }

  auto token = new_token();
  if (!token) return fail(std::move(token.error()));
  if (auto written = store::write_new_file(token_path, *token); !written) return written;
  // The store's creation reads the token file and makes the user "admin"
  // with it, managing the folder "cloud". A failure leaves the token file,
  // so that the token just made is not lost while the directory is mended.
  {
    auto repo = store::Repo::open_or_create(data);
    if (!repo) return fail(std::move(repo.error()));
  }
  out << fmt::format("initialized {}\n", data);
  out << fmt::format("user {} manages folder {}; its token file: {}\n", "admin", "cloud",
                     token_path);
  return {};
}

}  // namespace tolvo::cli
