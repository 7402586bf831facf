#pragma once
// Command-line options, parsed once before anything else.
#include <string>
#include <vector>

#include "core/start_options.h"

namespace zanto {

enum class ParseOutcome { Run, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Run;
  Options options;
  std::string message;  // what went wrong, printed before the usage text
};

// One or two leading dashes; booleans by name or as name=true/false;
// parsing stops at the first argument that is not an option.
ParseResult parseOptions(const std::vector<std::string>& args);

std::string usageText(const std::string& program);

}  // namespace zanto
