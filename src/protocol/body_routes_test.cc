/*
 * Compares the route table with a list written out by hand, entry by entry. It then probes each
 * record's reader with the same few bodies, to confirm that check reads the record named in the
 * entry. For records with a required key, the probes expect type, missing-field and length
 * refusals. Records with no required key must accept an empty object or array and refuse trailing
 * characters.
 */
#include "protocol/body_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tolvo::protocol {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The routes as the routers mount them, written out independently.
struct Want {
  const char* record;
  const char* method;
  const char* route;
  const char* keys;
  uint64_t limit;
};
// The limits fall in three groups. The view routes get 64 MiB, while sign-in, shares, undelete and
// new folders get 2 MiB. The folder-level sync routes get 128 MiB.
const Want kWant[] = {
    {"MoveRequest", "POST", "{view}/move", "object, from, to", 64 * kMiB},
    {"DeleteRequest", "POST", "{view}/delete", "object, link, base", 64 * kMiB},
    {"RestoreRequest", "POST", "{view}/restore", "object, revision", 64 * kMiB},
    {"Mkdir", "POST", "{view}/mkdir", "parent, name", 64 * kMiB},
    {"UploadStart", "POST", "{view}/uploads", "parent, name, size, mtime, replace", 64 * kMiB},
    {"SignIn", "POST", "/v1/session", "token, ticket", 2 * kMiB},
    {"NewShare", "POST", "/v1/ns/{ns}/shares", "object, user, access, expires", 2 * kMiB},
    {"Undelete", "POST", "/v1/ns/{ns}/undelete", "objects", 2 * kMiB},
    {"FolderName", "PUT", "/v1/ns/{ns}/name", "name, if_none", 128 * kMiB},
    {"FolderRename", "POST", "/v1/ns/{ns}/rename", "folder", 128 * kMiB},
    {"CommitRequest", "POST", "/v1/ns/{ns}/commit", "op_id, device, device_name, ops", 128 * kMiB},
    {"Grant", "PUT", "/v1/ns/{ns}/access/{user}", "access", 128 * kMiB},
    {"HashList", "POST", "/v1/ns/{ns}/chunks/missing", "hashes", 128 * kMiB},
    {"HashList", "POST", "/v1/ns/{ns}/chunks/download", "hashes", 128 * kMiB},
    {"NewFolder", "POST", "/v1/folders", "folder, name", 2 * kMiB},
};

// Folds a refusal into "status description" text and success into the empty string, so one
// EXPECT_EQ covers both outcomes.
std::string refusal(const BodyRoute& r, std::string_view body) {
  auto e = r.check(body);
  return e ? fmt::format("{} {}", e->status(), e->description()) : "";
}

TEST(BodyRoutes, TableMatchesTheRoutes) {
  auto routes = body_routes();
  ASSERT_EQ(routes.size(), std::size(kWant));
  for (size_t i = 0; i < routes.size(); ++i) {
    const BodyRoute& r = routes[i];
    const Want& w = kWant[i];
    SCOPED_TRACE(w.route);
    EXPECT_EQ(r.record, w.record);
    EXPECT_EQ(r.method, w.method);
    EXPECT_EQ(r.route, w.route);
    EXPECT_EQ(r.limit, w.limit);
    const FieldTable& t = r.fields();
    EXPECT_EQ(t.name(), fmt::format("struct {}", w.record));
    std::string keys;
    std::optional<std::string> first_required;
    for (size_t k = 0; k < t.size(); ++k) {
      if (k > 0) keys += ", ";
      keys += t.field(k).key;
      // Each key must map back to its own index through field_of.
      EXPECT_EQ(t.field_of(t.field(k).key), k);
      // Remembers the first required key in table order, since that is the one the missing-field
      // message should name.
      if (!first_required && t.field(k).presence == FieldTable::Presence::kRequired) {
        first_required = std::string(t.field(k).key);
      }
    }
    EXPECT_EQ(keys, w.keys);
    EXPECT_FALSE(t.field_of("unknown"));

    // Every body record reads through its from_json_body.
    EXPECT_EQ(refusal(r, "\"x\""), fmt::format("422 invalid type: string \"x\", expected struct {} "
                                               "at line 1 column 3",
                                               w.record));
    if (first_required) {
      // The unknown key "zz" and its nested value are skipped. The closing brace sits at column 18
      // (one leading space, then 17 characters), and that is where the absent required field is
      // reported.
      EXPECT_EQ(refusal(r, " {\"zz\":[{\"a\":[]}]} "),
                fmt::format("422 missing field `{}` at line 1 column 18", *first_required));
      EXPECT_EQ(refusal(r, "[]"), fmt::format("422 invalid length 0, expected {} at line 1 column 2",
                                              t.length_expectation()));
    } else {
      EXPECT_EQ(refusal(r, "{}"), "");
      // In "{} x", the object ends at column 2 and the 'x' at column 4 is the trailing character.
      // Unlike the 422 refusals, this one is a 400.
      EXPECT_EQ(refusal(r, "{} x"), "400 trailing characters at line 1 column 4");
      EXPECT_EQ(refusal(r, "[]"), "");
    }
  }
}

}  // namespace
}  // namespace tolvo::protocol
