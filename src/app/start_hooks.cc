/*
 * Supplies the storage-backed start-up steps that serve runs. open_repo puts the repo into the
 * shared AppState, and the other hooks read it from there, so they rely on open_repo having
 * succeeded first. The web then adds its own hooks to the same set.
 */
#include "app/start_hooks.h"

#include "app/build_router.h"
#include "web/web_hooks.h"

namespace tolvo::app {

using server::AppState;
using server::FormerNames;
using server::StartHooks;

Result<FormerNames> load_former_names(store::Repo& repo) {
  auto folders = repo.folder_names();
  if (!folders) return fail(std::move(folders.error()));
  FormerNames names;
  for (const std::string& folder : *folders) {
    auto former = repo.former_names(folder);
    if (!former) return fail(std::move(former.error()));
    // With insert_or_assign, a former name listed by two folders maps to whichever folder comes
    // later in folder_names.
    for (std::string& name : *former) names.insert_or_assign(std::move(name), folder);
  }
  return names;
}

StartHooks start_hooks() {
  StartHooks hooks;
  hooks.open_repo = [](AppState& state, const std::filesystem::path& data) -> Status {
    auto repo = store::Repo::open_or_create(data.string());
    if (!repo) return fail(std::move(repo.error()));
    state.repo = std::move(*repo);
    return {};
  };
  hooks.load_former_names = [](AppState& state) { return load_former_names(*state.repo); };
  hooks.has_users = [](AppState& state) -> Result<bool> {
    auto users = state.repo->users();
    if (!users) return fail(std::move(users.error()));
    return !users->empty();
  };
  hooks.build_router = build_router;
  web::add_web_hooks(hooks);
  return hooks;
}

}  // namespace tolvo::app
