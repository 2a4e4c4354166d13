/*
 * Helpers shared by the admin commands: checking names, making and issuing tokens, opening an
 * existing data directory, and turning Unix seconds into a UTC calendar date.
 */
#include "cli/admin.h"

#include <fcntl.h>

#include <array>

#include <fmt/format.h>

#include "protocol/hex.h"
#include "store/fs.h"
#include "store/users.h"

namespace tolvo::cli {

Status check_name(std::string_view name, std::string_view kind) {
  // For example "a.b-c" passes, while ".x", "-x", "a b" and a 65-character name fail; the loop
  // keeps scanning after a bad character, but the result is the same.
  bool ok = !name.empty() && name.size() <= 64 && name[0] != '.' && name[0] != '-';
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  if (ok) return {};
  return fail(fmt::format(
      "{} cannot be a {}'s name: 1 to 64 of letters, digits, `.`, `_` and `-`, not starting "
      "with `.` or `-`",
      name, kind));
}

Result<std::string> new_token(Random& random) {
  std::array<uint8_t, 32> bytes;
  if (auto st = random.fill(bytes); !st) return fail(std::move(st.error()));
  return protocol::hex_lower(bytes);
}

Status add_token_command(store::Repo& repo, std::string_view user, const NewToken& options,
                         std::ostream& out) {
  auto token = new_token();
  if (!token) return fail(std::move(token.error()));
  // The printed id is derived from the token's digest, so it names the token without showing it.
  const std::string id = store::token_id(store::token_digest(*token));
  if (options.token_file) {
    const std::string path = options.token_file->string();
    if (auto st = store::write_new_file(path, *token); !st) return st;
    if (auto st = repo.add_token(user, *token, options.label); !st) {
      (void)store::remove_file(path);
      return st;
    }
    out << fmt::format("token {} of user {} is in {}\n", id, user, path);
    return {};
  }
  if (auto st = repo.add_token(user, *token, options.label); !st) return st;
  out << fmt::format("token {} of user {}, shown only now:\n{}\n", id, user, *token);
  return {};
}

Result<std::unique_ptr<store::Repo>> open_existing(const std::filesystem::path& data) {
  return with_context(store::Repo::open_existing(data.string()),
                      fmt::format("open {}", data.string()));
}

std::string utc_date(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  // Floors the division for times before the epoch: -1 gives day -1, where truncation would give
  // 0.
  if (unix_seconds % 86400 < 0) --days;
  // Days since 1970-01-01 to a civil date, in 400-year eras counted from
  // 0000-03-01 so that the leap day ends each year.
  const int64_t z = days + 719468;
  // For unix_seconds 0: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so the month
  // is 1, the day 1 and the year 369 + 1600 + 1.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace tolvo::cli
