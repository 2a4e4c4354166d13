/*
 * Turns command-line arguments into one CliCommand. Cli::parse matches the arguments against the
 * command tree; a ParseExit from the matcher is returned unchanged. Otherwise Converter walks the
 * matched subcommand path, level 0 then level 1, and builds the command's record by reading values
 * by their ids. Required values found missing are noted in Converter's shared missing_ field, and
 * finish turns the first one into an error message. Any such message, or an unknown subcommand,
 * becomes a usage error for the path reached.
 */
#include "cli/cli.h"

#include <expected>

#include <fmt/format.h>

#include "cli/command_table.h"
#include "util/error.h"

namespace tolvo::cli {

namespace {

// Turns the parser's matches into the records. The parser has already
// checked every value and the presence of every required argument, so a
// missing value here means the table and this code disagree; it is still
// reported as a usage error rather than trusted away.
class Converter {
 public:
  // Holds only a reference to m, so the Converter must not outlive the matches it reads.
  explicit Converter(const Matches& m) : m_(m) {}

  // Level 0 picks the top command; an empty path means no subcommand was given.
  std::expected<CliCommand, std::string> command() {
    std::string_view name = level_name(0);
    if (name.empty()) return std::unexpected(missing_subcommand());
    // init, fsck and downgrade carry nothing but the data directory, which with_data fills in.
    if (name == "init") return with_data(CliCommand::Init{});
    if (name == "user") {
      auto c = user();
      if (!c) return std::unexpected(c.error());
      return CliCommand{std::move(*c)};
    }
    if (name == "token") {
      auto c = token();
      if (!c) return std::unexpected(c.error());
      return CliCommand{std::move(*c)};
    }
    if (name == "folder") {
      auto c = folder();
      if (!c) return std::unexpected(c.error());
      return CliCommand{std::move(*c)};
    }
    if (name == "grant") {
      // Designated initializers are evaluated in order, so missing_ names the first absent id in
      // field order: folder, then user, then access, then data.
      CliCommand::Grant g{.folder = text("folder"), .user = text("user"),
                          .access = access("access"), .data = path("data")};
      return finish(CliCommand{std::move(g)});
    }
    if (name == "revoke") {
      CliCommand::Revoke r{.folder = text("folder"), .user = text("user"), .data = path("data")};
      return finish(CliCommand{std::move(r)});
    }
    if (name == "serve") {
      CliCommand::Serve s{.data = path("data"),
                          .listen = socket_address("listen"),
                          .behind_tls_proxy = flag("behind_tls_proxy"),
                          .link_url = optional_text("link_url")};
      return finish(CliCommand{std::move(s)});
    }
    if (name == "fsck") return with_data(CliCommand::Fsck{});
    if (name == "downgrade") return with_data(CliCommand::Downgrade{});
    return std::unexpected(unrecognized(name));
  }

 private:
  std::string_view level_name(size_t level) const {
    // Past the matched path an empty view is returned, which callers read as a missing subcommand.
    return level < m_.path.size() ? m_.path[level] : std::string_view();
  }

  static std::string missing_subcommand() {
    return "a subcommand is required but one was not provided";
  }
  static std::string unrecognized(std::string_view name) {
    return fmt::format("the subcommand '{}' wasn't recognized", name);
  }

  template <typename T>
  std::expected<CliCommand, std::string> with_data(T leaf) {
    // Every record passed here must have a data member.
    leaf.data = path("data");
    return finish(CliCommand{std::move(leaf)});
  }

  template <typename T>
  std::expected<T, std::string> finish(T value) {
    // Only the first missing id is reported; records filled with empty placeholders are dropped.
    if (!missing_.empty()) {
      return std::unexpected(
          fmt::format("the following required argument was not provided: {}", missing_));
    }
    return value;
  }

  std::expected<UserCommand, std::string> user() {
    std::string_view name = level_name(1);
    if (name.empty()) return std::unexpected(missing_subcommand());
    if (name == "add") {
      // new_token reads label with text, so a missing label counts like any other missing required
      // value.
      UserCommand::Add a{.name = text("name"), .token_options = new_token(), .data = path("data")};
      return finish(UserCommand{std::move(a)});
    }
    if (name == "list") return finish(UserCommand{UserCommand::List{.data = path("data")}});
    if (name == "remove") {
      return finish(UserCommand{UserCommand::Remove{.name = text("name"), .data = path("data")}});
    }
    return std::unexpected(unrecognized(name));
  }

  std::expected<TokenCommand, std::string> token() {
    std::string_view name = level_name(1);
    if (name.empty()) return std::unexpected(missing_subcommand());
    if (name == "add") {
      TokenCommand::Add a{.user = text("user"), .token_options = new_token(),
                          .data = path("data")};
      return finish(TokenCommand{std::move(a)});
    }
    if (name == "list") return finish(TokenCommand{TokenCommand::List{.data = path("data")}});
    if (name == "remove") {
      return finish(TokenCommand{TokenCommand::Remove{.id = text("id"), .data = path("data")}});
    }
    return std::unexpected(unrecognized(name));
  }

  std::expected<FolderCommand, std::string> folder() {
    std::string_view name = level_name(1);
    if (name.empty()) return std::unexpected(missing_subcommand());
    if (name == "add") {
      FolderCommand::Add a{.name = text("name"), .managers = list("managers"),
                           .data = path("data")};
      return finish(FolderCommand{std::move(a)});
    }
    if (name == "list") return finish(FolderCommand{FolderCommand::List{.data = path("data")}});
    if (name == "rename") {
      FolderCommand::Rename r{.from = text("from"), .to = text("to"), .data = path("data")};
      return finish(FolderCommand{std::move(r)});
    }
    return std::unexpected(unrecognized(name));
  }

  NewToken new_token() {
    std::optional<std::filesystem::path> file;
    // The token file is optional; without it the token is printed rather than written.
    if (auto v = optional_text("token_file")) file = std::filesystem::path(std::move(*v));
    return NewToken{.token_file = std::move(file), .label = text("label")};
  }

  const std::vector<std::string>* values(std::string_view id) const {
    auto it = m_.values.find(id);
    return it == m_.values.end() ? nullptr : &it->second;
  }

  // A required single value; notes the first one missing.
  std::string text(std::string_view id) {
    const std::vector<std::string>* v = values(id);
    if (v == nullptr || v->empty()) {
      // Later gaps are ignored, so the error names the first one met in evaluation order.
      if (missing_.empty()) missing_ = id;
      // An empty placeholder; finish discards the record before it can be used.
      return "";
    }
    return v->front();
  }

  std::filesystem::path path(std::string_view id) { return std::filesystem::path(text(id)); }

  std::optional<std::string> optional_text(std::string_view id) const {
    const std::vector<std::string>* v = values(id);
    if (v == nullptr || v->empty()) return std::nullopt;
    return v->front();
  }

  std::vector<std::string> list(std::string_view id) const {
    const std::vector<std::string>* v = values(id);
    // An absent id gives an empty list, as for a folder added with no managers.
    return v == nullptr ? std::vector<std::string>{} : *v;
  }

  // A flag is true when its id is present, whatever values it holds.
  bool flag(std::string_view id) const { return values(id) != nullptr; }

  protocol::Access access(std::string_view id) {
    std::string t = text(id);
    // Once any required value, this one or an earlier one, is missing, parsing is skipped and
    // kRead stands in, since finish will fail anyway.
    if (!missing_.empty()) return protocol::Access::kRead;
    auto a = protocol::Access::from_str(t);
    // The matcher is relied on to have checked the value; a failure here ends the program instead
    // of becoming a usage error.
    if (!a) fatal(fmt::format("the parser let an access level through that does not parse: {}", t));
    return *a;
  }

  SocketAddress socket_address(std::string_view id) {
    std::string t = text(id);
    // As with access: an empty address stands in once something is missing, and a parse failure is
    // fatal.
    if (!missing_.empty()) return SocketAddress{};
    auto a = SocketAddress::parse(t);
    if (!a) fatal(fmt::format("the parser let a socket address through that does not parse: {}", t));
    return *a;
  }

  const Matches& m_;
  std::string missing_;  // the id of the first required value found missing
};

}  // namespace

std::variant<Cli, ParseExit> Cli::parse(std::span<const std::string> args) {
  const CommandSpec& root = command_tree();
  auto matched = match_command_line(root, args);
  // Exits the matcher decided on are passed back untouched, before any conversion.
  if (auto* exit = std::get_if<ParseExit>(&matched)) return std::move(*exit);
  const Matches& m = std::get<Matches>(matched);
  auto command = Converter(m).command();
  // usage_error receives the matched path, so the message is about the subcommand reached.
  if (!command) return usage_error(root, m.path, command.error());
  return Cli{std::move(*command)};
}

}  // namespace tolvo::cli
