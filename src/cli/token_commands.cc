/*
 * Implements the token subcommands over a data directory opened with open_existing. add delegates
 * to the shared add_token_command, list prints one line per token row, and remove finds a single
 * token by a prefix of its hash's text. Each returns the first failure unchanged and writes to out
 * only after the store step it reports has succeeded.
 */
#include "cli/token_commands.h"

#include <fmt/format.h>

#include "cli/admin.h"

namespace tolvo::cli {

Status token_add_command(const TokenCommand::Add& args, std::ostream& out) {
  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  return add_token_command(**repo, args.user, args.token_options, out);
}

Status token_list_command(const TokenCommand::List& args, std::ostream& out) {
  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  auto tokens = (*repo)->tokens();
  if (!tokens) return fail(std::move(tokens.error()));
  for (const store::TokenRow& token : *tokens) {
    out << fmt::format("{}  {}  since {}", token.id, token.user, utc_date(token.created));
    // A token without a label ends after its date, with no trailing separator.
    if (!token.label.empty()) out << "  " << token.label;
    out << '\n';
  }
  return {};
}

Status token_remove_command(const TokenCommand::Remove& args, std::ostream& out) {
  std::string prefix = args.id;
  // ASCII-lowercased, so ABCD and abcd select the same tokens; error messages quote the lowered
  // text.
  for (char& c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Checked before the store is opened, so a malformed ID fails without touching the data
  // directory: at least four characters, each 0-9 or a-f. For example, abc fails on its length.
  bool hex = prefix.size() >= 4;
  for (char c : prefix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
  }
  if (!hex) {
    return fail(fmt::format(
        "{} is no token ID: give at least 4 of the hex digits `token list` shows", prefix));
  }

  auto repo = open_existing(args.data);
  if (!repo) return fail(std::move(repo.error()));
  auto tokens = (*repo)->tokens();
  if (!tokens) return fail(std::move(tokens.error()));
  // Every match is collected so that an ambiguous prefix is refused rather than removing whichever
  // token came first.
  std::vector<const store::TokenRow*> chosen;
  for (const store::TokenRow& token : *tokens) {
    if (token.hash.fmt().starts_with(prefix)) chosen.push_back(&token);
  }
  if (chosen.empty()) return fail(fmt::format("no token {}", prefix));
  if (chosen.size() > 1) {
    return fail(fmt::format("{} tokens start {}: give more digits", chosen.size(), prefix));
  }
  if (auto st = (*repo)->remove_token(*chosen[0]); !st) return st;
  out << fmt::format("token {} of user {} removed\n", chosen[0]->id, chosen[0]->user);
  return {};
}

}  // namespace tolvo::cli
