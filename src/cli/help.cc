/*
 * Renders usage lines and help pages from the command table's specs. usage_line joins the names
 * along the path and appends each argument's synopsis. help_page starts with that line, then lays
 * out argument, option and subcommand rows through append_rows, which aligns them in two columns.
 * The usage line puts options before positionals, while the page lists positionals first; each
 * group keeps table order.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolvo::cli {

namespace {

constexpr std::string_view kHelpCommandHelp =
    "Print this message or the help of the given subcommand(s)";

// A flag has no value name. An optional option is bracketed, and a repeated one also gets a
// trailing `...`, as in `[--manager MANAGERS]...`. Only a required option is left bare, as in
// `--data DATA`.
std::string option_synopsis(const ArgSpec& a) {
  switch (a.form) {
    case ArgForm::kPositional:
      return std::string(a.value_name);
    case ArgForm::kFlag:
      return fmt::format("[--{}]", a.long_name);
    case ArgForm::kRepeated:
      return fmt::format("[--{} {}]...", a.long_name, a.value_name);
    case ArgForm::kOption:
      if (a.required) return fmt::format("--{} {}", a.long_name, a.value_name);
      return fmt::format("[--{} {}]", a.long_name, a.value_name);
  }
  return "";
}

// The argument's help text, or, where it has none, what its value is.
std::string described(const ArgSpec& a) {
  return std::string(a.help.empty() ? a.about : a.help);
}

// Two columns, the second aligned two spaces after the widest first one.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // For rows `NAME` and `--data DATA` the width is 11, so `NAME` is padded to 11 before the
  // two-space gap. A row with an empty second column is written unpadded.
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    if (right.empty()) {
      out += fmt::format("  {}\n", left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
  }
}

}  // namespace

std::string usage_line(CommandPath path) {
  std::string line;
  for (const CommandSpec* c : path) {
    if (!line.empty()) line += ' ';
    line += c->name;
  }
  const CommandSpec& cmd = *path.back();
  // A group's usage shows only the placeholder for its subcommand, not any arguments of its own.
  if (cmd.is_group()) return line + " COMMAND";
  // Options first, in table order, then the positionals.
  for (const ArgSpec& a : cmd.args) {
    if (a.is_option()) line += ' ' + option_synopsis(a);
  }
  for (const ArgSpec& a : cmd.args) {
    if (!a.is_option()) line += ' ' + option_synopsis(a);
  }
  return line;
}

std::string help_page(CommandPath path) {
  const CommandSpec& cmd = *path.back();
  std::string out = fmt::format("{}\n\nUsage: {}\n", cmd.help, usage_line(path));

  std::vector<std::pair<std::string, std::string>> positionals;
  for (const ArgSpec& a : cmd.args) {
    if (!a.is_option()) positionals.emplace_back(std::string(a.value_name), described(a));
  }
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }

  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgSpec& a : cmd.args) {
    if (!a.is_option()) continue;
    // The four extra spaces put option names under the `--help` of the `-h, --help` row.
    std::string left = fmt::format("    --{}", a.long_name);
    if (a.form != ArgForm::kFlag) left += fmt::format(" {}", a.value_name);
    std::string right = described(a);
    if (a.default_value) {
      if (!right.empty()) right += ' ';
      // An empty default still shows, as `[default: ]`.
      right += fmt::format("[default: {}]", *a.default_value);
    }
    options.emplace_back(std::move(left), std::move(right));
  }
  // Help is offered on every page; version only where the command carries one.
  options.emplace_back("-h, --help", "Print help");
  if (!cmd.version.empty()) options.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  append_rows(out, options);

  if (cmd.is_group()) {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const CommandSpec& sub : cmd.subcommands) {
      commands.emplace_back(std::string(sub.name), std::string(sub.help));
    }
    // `help` is listed after the table's own subcommands, since the parser accepts it at any
    // group.
    commands.emplace_back("help", std::string(kHelpCommandHelp));
    out += "\nCommands:\n";
    append_rows(out, commands);
  }
  return out;
}

}  // namespace tolvo::cli
