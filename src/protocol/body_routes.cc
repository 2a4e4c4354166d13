/*
 * Builds the table of JSON body routes from the request record types. Each entry takes its
 * record's body limit, key table and reader from the type itself through route<T>, so a route
 * cannot be paired with another record's limit. body_routes() hands out the static array as a
 * span.
 */
#include "protocol/body_routes.h"

#include "protocol/sync_api.h"
#include "protocol/web_api.h"

namespace tolvo::protocol {

namespace {

// Runs the record's full reader and drops the parsed value. Only a refusal is kept, moved out of
// the expected.
template <typename T>
std::optional<RequestRejection> check(std::string_view body) {
  auto r = T::from_json_body(body);
  if (r) return std::nullopt;
  return std::move(r.error());
}

template <typename T>
constexpr BodyRoute route(std::string_view record, std::string_view method,
                          std::string_view path) {
  return BodyRoute{record, method, path, T::kBodyLimit, &T::fields, &check<T>};
}

// Order matters, because the test walks this array index by index. HashList serves two routes,
// with the same record and the same limit.
const BodyRoute kRoutes[] = {
    route<MoveRequest>("MoveRequest", "POST", "{view}/move"),
    route<DeleteRequest>("DeleteRequest", "POST", "{view}/delete"),
    route<RestoreRequest>("RestoreRequest", "POST", "{view}/restore"),
    route<Mkdir>("Mkdir", "POST", "{view}/mkdir"),
    route<UploadStart>("UploadStart", "POST", "{view}/uploads"),
    route<SignIn>("SignIn", "POST", "/v1/session"),
    route<NewShare>("NewShare", "POST", "/v1/ns/{ns}/shares"),
    route<Undelete>("Undelete", "POST", "/v1/ns/{ns}/undelete"),
    route<FolderName>("FolderName", "PUT", "/v1/ns/{ns}/name"),
    route<FolderRename>("FolderRename", "POST", "/v1/ns/{ns}/rename"),
    route<CommitRequest>("CommitRequest", "POST", "/v1/ns/{ns}/commit"),
    route<Grant>("Grant", "PUT", "/v1/ns/{ns}/access/{user}"),
    route<HashList>("HashList", "POST", "/v1/ns/{ns}/chunks/missing"),
    route<HashList>("HashList", "POST", "/v1/ns/{ns}/chunks/download"),
    route<NewFolder>("NewFolder", "POST", "/v1/folders"),
};

}  // namespace

std::span<const BodyRoute> body_routes() { return kRoutes; }

}  // namespace tolvo::protocol
