#pragma once
// JSON encoding for replies and records, and the lenient member matching the
// agent applies to request bodies and documents.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zanto {

using OJson = nlohmann::ordered_json;

// Compact JSON; <, >, &, U+2028 and U+2029 inside strings become \u escapes.
std::string encodeJSON(const OJson& value);

// Indented by two blanks per level, no final line feed.
std::string encodeJSONIndented(const OJson& value);

// The object with its members in ascending byte order (top level only):
// replies built as maps are written that way.
OJson sortedMembers(OJson object);

// Decodes the first JSON value of the text; anything after it is ignored.
Result<OJson> decodeFirstJSONValue(std::string_view text);

// Decodes one JSON value that must make up the whole text (white space
// around it allowed).
Result<OJson> decodeWholeJSONValue(std::string_view text);

// Reads the members of a JSON object into fields: each field takes the last
// member whose name equals it exactly or without regard to case; null leaves
// a field untouched; a member of the wrong JSON type marks the read as bad.
// A top-level null reads as an empty object; any other non-object is bad.
class MemberReader {
 public:
  explicit MemberReader(const OJson& value);

  bool ok() const { return ok_; }

  std::string text(std::string_view name);
  std::vector<std::string> textList(std::string_view name);
  // Integers only: a number with a fraction or an exponent is a type error.
  std::int64_t integer(std::string_view name);
  bool boolean(std::string_view name);
  // The member's value (object or array), or nullptr when absent or null.
  const OJson* value(std::string_view name);

 private:
  const OJson* find(std::string_view name);

  const OJson& source_;
  bool ok_ = true;
};

}  // namespace zanto
