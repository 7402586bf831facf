#pragma once
// The dispatcher of the commands the server queues: a flat table from the
// command's type to a row that reads the payload, runs one operation and
// shapes its answer. The key workflows add their rows when they are built
// into the agent (remote_workflow_rows.h); a type without a row is answered
// as unsupported.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zanto {

inline constexpr std::string_view kUnsupportedCommand = "commande serveur non supportee: ";

// What a command answers: its result object (posted as null when absent)
// beside its outcome. A failure may still carry a result (drives, autostart).
struct RemoteCommandResult {
  std::optional<OJson> result;
  Status outcome;

  bool ok() const { return outcome.has_value(); }
};

// One row: given the command's payload (always an object) and its id.
using RemoteCommandRow = std::function<RemoteCommandResult(const OJson& payload, std::int64_t id)>;

class RemoteCommandTable {
 public:
  // An empty table: every type is unsupported.
  RemoteCommandTable() = default;

  // Adds the row for a type, replacing any row it had.
  void add(std::string type, RemoteCommandRow row);
  bool has(std::string_view type) const;

  // Reads the type and payload of the command and runs its row. Types are
  // compared exactly, case included.
  RemoteCommandResult execute(const OJson& command, std::int64_t id) const;

 private:
  std::map<std::string, RemoteCommandRow, std::less<>> rows_;
};

// A table with the rows the agent always has: scan, drives, format,
// autostart_set and autostart_status.
RemoteCommandTable builtinRemoteCommands();

// The agent's own table. Rows are added at start-up, before the server
// bridge task runs its first command; afterwards the table is only read,
// so the dispatcher takes no lock.
RemoteCommandTable& remoteCommands();

// Runs one command of a poll reply with its id (the poll loop truncates the
// id to 64 bits and passes it in separately).
RemoteCommandResult executeRemoteCommand(const OJson& command, std::int64_t id);

}  // namespace zanto
