// The records a command line parses into.
//
// Every record owns its values. Texts are valid UTF-8, exactly as given and
// possibly empty; paths are the process's arguments as given, not made
// absolute and not checked to exist. Variant order is the order in which the
// commands are listed in the help.
#ifndef TOLVO_CLI_CLI_H_
#define TOLVO_CLI_CLI_H_

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/access.h"
#include "cli/parser.h"
#include "util/socket_address.h"

namespace tolvo::cli {

// How a new token is handed over; taken into both `user add` and `token add`.
struct NewToken {
  std::optional<std::filesystem::path> token_file;  // none: print the token
  std::string label;                                // empty when not given
  bool operator==(const NewToken&) const = default;
};

struct UserCommand {
  struct Add {
    std::string name;
    NewToken token_options;
    std::filesystem::path data;
    bool operator==(const Add&) const = default;
  };
  struct List {
    std::filesystem::path data;
    bool operator==(const List&) const = default;
  };
  struct Remove {
    std::string name;
    std::filesystem::path data;
    bool operator==(const Remove&) const = default;
  };
  std::variant<Add, List, Remove> command;
  bool operator==(const UserCommand&) const = default;
};

struct TokenCommand {
  struct Add {
    std::string user;
    NewToken token_options;
    std::filesystem::path data;
    bool operator==(const Add&) const = default;
  };
  struct List {
    std::filesystem::path data;
    bool operator==(const List&) const = default;
  };
  struct Remove {
    std::string id;  // any text; what a prefix may be is the command's call
    std::filesystem::path data;
    bool operator==(const Remove&) const = default;
  };
  std::variant<Add, List, Remove> command;
  bool operator==(const TokenCommand&) const = default;
};

struct FolderCommand {
  struct Add {
    std::string name;
    std::vector<std::string> managers;  // in the order given; may be empty
    std::filesystem::path data;
    bool operator==(const Add&) const = default;
  };
  struct List {
    std::filesystem::path data;
    bool operator==(const List&) const = default;
  };
  struct Rename {
    std::string from;
    std::string to;
    std::filesystem::path data;
    bool operator==(const Rename&) const = default;
  };
  std::variant<Add, List, Rename> command;
  bool operator==(const FolderCommand&) const = default;
};

struct CliCommand {
  struct Init {
    std::filesystem::path data;
    bool operator==(const Init&) const = default;
  };
  struct Grant {
    std::string folder;
    std::string user;
    protocol::Access access;
    std::filesystem::path data;
    bool operator==(const Grant&) const = default;
  };
  struct Revoke {
    std::string folder;
    std::string user;
    std::filesystem::path data;
    bool operator==(const Revoke&) const = default;
  };
  struct Serve {
    std::filesystem::path data;
    SocketAddress listen;
    bool behind_tls_proxy = false;
    std::optional<std::string> link_url;
    bool operator==(const Serve&) const = default;
  };
  struct Fsck {
    std::filesystem::path data;
    bool operator==(const Fsck&) const = default;
  };
  struct Downgrade {
    std::filesystem::path data;
    bool operator==(const Downgrade&) const = default;
  };
  std::variant<Init, UserCommand, TokenCommand, FolderCommand, Grant, Revoke, Serve, Fsck,
               Downgrade>
      command;
  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  CliCommand command;
  bool operator==(const Cli&) const = default;

  // Parses the process's arguments after the program's name. A command line
  // that asks for help or the version, that does not parse, or that names a
  // group without its subcommand yields what to print and the exit status
  // instead; nothing has run by then.
  static std::variant<Cli, ParseExit> parse(std::span<const std::string> args);
};

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_CLI_H_
