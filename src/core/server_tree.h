#pragma once
// Members of a JSON tree from the server (a command's payload, a reply),
// read leniently: an absent member, or one of another type, reads as
// empty, false or 0; numbers are truncated toward zero where an integer is
// needed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zanto {

std::string treeText(const OJson& tree, std::string_view name);
bool treeBool(const OJson& tree, std::string_view name);
// Truncated toward zero and held within the 64-bit range.
std::int64_t treeInteger(const OJson& tree, std::string_view name);
// A value read as that member would be: 0 unless it is a number.
std::int64_t treeInteger(const OJson& value);
// The string elements of an array member, in order; other elements skipped.
std::vector<std::string> treeTextList(const OJson& tree, std::string_view name);

}  // namespace zanto
