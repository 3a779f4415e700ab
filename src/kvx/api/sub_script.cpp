/*
 * Lua entry points that start, query and abort sub-scripts. LaunchSubScript converts the extra
 * arguments, copies the script folder under a short borrow of the host record, then borrows the
 * SubScriptList mutably and returns the new id; the other two answer straight from the list.
 */
#include "kvx/api/sub_script.hpp"

#include <filesystem>

#include "kvx/host_state.hpp"
#include "kvx/sub_script.hpp"

namespace ostrafel::kvx::api {

lua::Ret<std::uint64_t> LaunchSubScript(lua::Context& cx, std::string script, std::string functions,
                                        std::string callbacks, lua::Rest args) {
  // Converted first, so a value that cannot be transferred fails before anything is borrowed.
  auto values = transfer_values_from_lua(cx.state(), args.first, args.count);
  if (!values) return std::unexpected(lua::Failure(std::move(values.error())));
  std::filesystem::path folder;
  {
    auto host = host_state(cx);
    if (!host) return std::unexpected(host.error());
    folder = (*host)->script_folder;
  }
  auto list = try_borrow_mut<SubScriptList>(cx.state());
  if (!list) return fail(std::string(kSubScriptListUnavailable));
  auto id = start_sub_script(
      **list, folder,
      {std::move(script), split_names(functions), split_names(callbacks), std::move(*values)});
  if (!id) return std::unexpected(lua::Failure(id.error()));
  return *id;
}

lua::Ret<bool> IsSubScriptRunning(const SubScriptList& list, std::uint64_t id) {
  return list.is_running(id);
}

lua::Ret<bool> AbortSubScript(SubScriptList& list, std::uint64_t id) { return list.abort(id); }

}  // namespace ostrafel::kvx::api
