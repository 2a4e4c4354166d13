// What the administration commands share: the rule for new user and folder
// names, making a token and handing it over, creating a file that must not
// exist yet, opening a data directory that must exist, and the dates of the
// listings.
#ifndef TOLVO_CLI_ADMIN_H_
#define TOLVO_CLI_ADMIN_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "store/fs.h"
#include "store/repo.h"
#include "util/error.h"
#include "util/random.h"

namespace tolvo::cli {

// 1 to 64 bytes of ASCII letters, digits, '.', '_' and '-', not starting
// with '.' or '-'. kind is "user" or "folder". The refusal: "{name} cannot be
// a {kind}'s name: 1 to 64 of letters, digits, `.`, `_` and `-`, not
// starting with `.` or `-`".
Status check_name(std::string_view name, std::string_view kind);

// 64 lower-case hex digits from 32 random bytes.
Result<std::string> new_token(Random& random = Random::system());

// Makes a token for user, stores its digest and hands the token over: into
// a new file when options name one (removed again when the store refuses),
// else printed on out, the only place it ever appears.
Status add_token_command(store::Repo& repo, std::string_view user, const NewToken& options,
                         std::ostream& out);

// Repo::open_existing, its errors under "open {data}".
Result<std::unique_ptr<store::Repo>> open_existing(const std::filesystem::path& data);

// The UTF-8 calendar date (proleptic Gregorian) of Unix seconds, days
// counted by flooring: -1 is "1969-12-31".
std::string utc_date(int64_t unix_seconds);

}  // namespace tolvo::cli

#endif  // TOLVO_CLI_ADMIN_H_
