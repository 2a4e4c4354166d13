/*
 * Turns a command line into the matched leaf and its argument values, or into a ParseExit carrying
 * help, the version or a refusal. match_command_line runs a Matcher, which first descends through
 * groups one argument at a time, growing its chain of specs. At the leaf it takes options and
 * positionals in any order, checks each value's kind, refuses missing required arguments and fills
 * defaults. Every refusal goes through refusal, which appends the usage of the chain reached so
 * far; usage_error builds the same refusal for callers from a list of names.
 */
#include "cli/parser.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "cli/help.h"
#include "util/socket_address.h"
#include "protocol/access.h"
#include "protocol/utf8.h"

namespace tolvo::cli {

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when the bytes there are not
// one (overlong forms, surrogates and code points past U+10FFFF included).
// Only for showing arguments in messages; values are checked by
// protocol::is_valid_utf8.
size_t utf8_sequence_len(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  // ASCII bytes stand alone.
  if (b0 < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out: they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 the second byte must be at least 0xA0, refusing overlong three-byte forms; after
    // 0xED it must be at most 0x9F, refusing the surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // After 0xF0 the second byte must be 0x90 or more, refusing overlong four-byte forms; after
    // 0xF4 it must be at most 0x8F, capping at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 0x80 to 0xBF, 0xC0, 0xC1 and 0xF5 to 0xFF start no sequence.
    return 0;
  }
  // A sequence cut off by the end of the argument is invalid.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// An argument as it can be shown in a message: invalid bytes become U+FFFD.
std::string shown(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is replaced per failure. For example, the surrogate bytes ED A0 80 become
      // three replacement characters: ED fails its second-byte bound, then A0 and 80 each fail as
      // leads.
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// How an argument is named in messages: "--data DATA", "--behind-tls-proxy", "NAME".
std::string arg_display(const ArgSpec& a) {
  if (!a.is_option()) return std::string(a.value_name);
  if (a.form == ArgForm::kFlag) return fmt::format("--{}", a.long_name);
  return fmt::format("--{} {}", a.long_name, a.value_name);
}

// Checks a value against its kind; the refusal's message, or nothing.
std::optional<std::string> check_value(const ArgSpec& a, std::string_view value) {
  // Paths and valueless arguments are kept as raw bytes, without even the UTF-8 check. Kinds other
  // than access and socket address get only the UTF-8 check.
  if (a.kind == ValueKind::kPath || a.kind == ValueKind::kNone) return std::nullopt;
  if (!protocol::is_valid_utf8(value)) return "invalid UTF-8 was detected";
  std::string why;
  if (a.kind == ValueKind::kAccess) {
    auto r = protocol::Access::from_str(value);
    if (r) return std::nullopt;
    why = r.error();
  } else if (a.kind == ValueKind::kSocketAddress) {
    auto r = SocketAddress::parse(value);
    if (r) return std::nullopt;
    why = r.error();
  } else {
    return std::nullopt;
  }
  // The value is printed unaltered, without shown(), because it already passed the UTF-8 check
  // above.
  return fmt::format("invalid value '{}' for '{}': {}", value, arg_display(a), why);
}

// Status 2, to standard error. The usage is that of the deepest command reached, so a refusal
// inside `user add` shows `user add`'s usage.
ParseExit refusal(CommandPath chain, std::string_view message) {
  return ParseExit{2, false,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                               message, usage_line(chain))};
}

class Matcher {
 public:
  // The chain starts at the root. Each matched subcommand is pushed onto it, and help and refusals
  // use the chain as it stands at that point.
  Matcher(const CommandSpec& root, std::span<const std::string> args) : args_(args) {
    chain_.push_back(&root);
  }

  std::variant<Matches, ParseExit> run() {
    // Each pass consumes one argument, and the loop ends once the chain reaches a leaf; `user add`
    // takes two passes.
    while (cmd().is_group()) {
      // A group given with nothing after it prints its help page as a refusal: status 2, to
      // standard error.
      if (pos_ == args_.size()) return help(/*requested=*/false);
      const std::string& a = args_[pos_++];
      if (a == "-h" || a == "--help") return help(/*requested=*/true);
      // Only a command that carries a version accepts -V; anywhere else, -V falls to the
      // unexpected-argument refusal below.
      if (!cmd().version.empty() && (a == "-V" || a == "--version")) {
        return ParseExit{0, true, fmt::format("{} {}\n", cmd().name, cmd().version)};
      }
      // Any other dash argument at a group is refused, even a lone `-`.
      if (a.starts_with("-")) return unexpected(a);
      // Checked before the table lookup, so `help` works as a pseudo-subcommand at every group.
      if (a == "help") return help_command();
      const CommandSpec* sub = cmd().find(a);
      if (sub == nullptr) return error(fmt::format("unrecognized subcommand '{}'", shown(a)));
      chain_.push_back(sub);
      // Stores the name as a view into the spec, valid as long as the command table is.
      matches_.path.push_back(sub->name);
    }
    return leaf();
  }

 private:
  const CommandSpec& cmd() const { return *chain_.back(); }

  ParseExit error(std::string_view message) const { return refusal(chain_, message); }

  ParseExit unexpected(std::string_view arg) const {
    return error(fmt::format("unexpected argument '{}' found", shown(arg)));
  }

  // Asked for, help goes to standard output; shown because a group was given
  // without its subcommand, it is a refusal.
  ParseExit help(bool requested) const {
    return ParseExit{requested ? 0 : 2, requested, help_page(chain_)};
  }

  // "help" followed by the names of commands below the current one.
  ParseExit help_command() {
    // Each following name descends one level, so `help user add` at the root shows `user add`'s
    // page. An unknown name is refused with the usage of the level reached.
    while (pos_ < args_.size()) {
      const std::string& a = args_[pos_++];
      const CommandSpec* sub = cmd().find(a);
      if (sub == nullptr) return error(fmt::format("unrecognized subcommand '{}'", shown(a)));
      chain_.push_back(sub);
    }
    return help(/*requested=*/true);
  }

  std::variant<Matches, ParseExit> leaf() {
    std::vector<const ArgSpec*> positionals;
    for (const ArgSpec& a : cmd().args) {
      if (!a.is_option()) positionals.push_back(&a);
    }
    size_t next_positional = 0;
    bool only_positionals = false;

    while (pos_ < args_.size()) {
      const std::string& a = args_[pos_++];
      // Only the first `--` switches modes; a later `--` is taken as a positional value.
      if (!only_positionals && a == "--") {
        only_positionals = true;
        continue;
      }
      // A lone `-` is not treated as an option, so it can be a positional value.
      if (!only_positionals && a.size() > 1 && a[0] == '-') {
        if (a == "-h" || a == "--help") return help(/*requested=*/true);
        // A leaf has no short options besides -h, so `-V` and other single-dash forms are refused
        // here.
        if (!a.starts_with("--")) return unexpected(a);
        size_t eq = a.find('=');
        // The name runs to the `=` or to the end: `--data=/x` gives `data` with eq 6, and `--data`
        // gives `data` with eq npos.
        std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? a.npos : eq - 2);
        const ArgSpec* spec = find_option(name);
        if (spec == nullptr) return unexpected(a);
        if (auto exit = take_option(*spec, a, eq)) return *exit;
        continue;
      }
      // An argument beyond the leaf's declared positionals is refused.
      if (next_positional == positionals.size()) return unexpected(a);
      const ArgSpec& spec = *positionals[next_positional++];
      if (auto why = check_value(spec, a)) return error(*why);
      matches_.values[spec.id].push_back(a);
    }

    std::string missing;
    // All missing required arguments are named at once, in table order, as in `--data DATA, NAME`.
    for (const ArgSpec& a : cmd().args) {
      if (a.required && !matches_.values.contains(a.id)) {
        if (!missing.empty()) missing += ", ";
        missing += arg_display(a);
      }
    }
    if (!missing.empty()) {
      return error(fmt::format("the following required arguments were not provided: {}", missing));
    }
    // Defaults are filled only after the required check, so a default does not satisfy a required
    // argument.
    for (const ArgSpec& a : cmd().args) {
      if (a.default_value && !matches_.values.contains(a.id)) {
        matches_.values[a.id].emplace_back(*a.default_value);
      }
    }
    // Moves the result out; the Matcher is used once, as a temporary in match_command_line.
    return std::move(matches_);
  }

  const ArgSpec* find_option(std::string_view name) const {
    for (const ArgSpec& a : cmd().args) {
      if (a.is_option() && a.long_name == name) return &a;
    }
    return nullptr;
  }

  // Takes one occurrence of an option, `arg` being "--name" or "--name=value"
  // with the "=" at `eq`.
  std::optional<ParseExit> take_option(const ArgSpec& spec, const std::string& arg, size_t eq) {
    // A repeated option adds one value per occurrence; any other form given twice is refused.
    bool seen = matches_.values.contains(spec.id);
    if (seen && spec.form != ArgForm::kRepeated) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(spec)));
    }
    if (spec.form == ArgForm::kFlag) {
      if (eq != std::string::npos) {
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 shown(std::string_view(arg).substr(eq + 1)), arg_display(spec)));
      }
      // A flag that is present is stored as the single value "true"; an absent flag has no entry.
      matches_.values[spec.id].push_back("true");
      return std::nullopt;
    }
    std::string value;
    if (eq != std::string::npos) {
      // After `=` the value may be empty or start with a dash, as in `--label=` or `--label=-x`.
      value = arg.substr(eq + 1);
    } else if (pos_ < args_.size() && !(args_[pos_].size() > 1 && args_[pos_][0] == '-')) {
      value = args_[pos_++];
    } else {
      return error(
          fmt::format("a value is required for '{}' but none was supplied", arg_display(spec)));
    }
    if (auto why = check_value(spec, value)) return error(*why);
    matches_.values[spec.id].push_back(std::move(value));
    return std::nullopt;
  }

  // Borrowed from the caller. `pos_` indexes the next unread argument through both the group phase
  // and the leaf phase.
  std::span<const std::string> args_;
  size_t pos_ = 0;
  std::vector<const CommandSpec*> chain_;
  Matches matches_;
};

}  // namespace

std::variant<Matches, ParseExit> match_command_line(const CommandSpec& root,
                                                    std::span<const std::string> args) {
  return Matcher(root, args).run();
}

ParseExit usage_error(const CommandSpec& root, std::span<const std::string_view> path,
                      std::string_view message) {
  // Lookup stops at the first unknown name, so the usage falls back to the deepest command found.
  std::vector<const CommandSpec*> chain{&root};
  for (std::string_view name : path) {
    const CommandSpec* sub = chain.back()->find(name);
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return refusal(chain, message);
}

}  // namespace tolvo::cli
