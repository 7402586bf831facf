#include "bridge/remote_command.h"

#include "bridge/command_payload.h"

namespace zanto {

void RemoteCommandTable::add(std::string type, RemoteCommandRow row) {
  rows_.insert_or_assign(std::move(type), std::move(row));
}

bool RemoteCommandTable::has(std::string_view type) const {
  return rows_.find(type) != rows_.end();
}

RemoteCommandResult RemoteCommandTable::execute(const OJson& command, std::int64_t id) const {
  const std::string type = commandType(command);
  auto row = rows_.find(type);
  if (row == rows_.end())
    return RemoteCommandResult{std::nullopt, fail(std::string(kUnsupportedCommand) + type)};
  return row->second(commandPayload(command), id);
}

RemoteCommandTable& remoteCommands() {
  static RemoteCommandTable table = builtinRemoteCommands();
  return table;
}

RemoteCommandResult executeRemoteCommand(const OJson& command, std::int64_t id) {
  return remoteCommands().execute(command, id);
}

}  // namespace zanto
