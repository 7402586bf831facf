/*
 * Writes JSON values as text, parses text into them, and reads object members leniently. Both
 * encoders dump through nlohmann and share one escaping pass, so compact and indented text escape
 * alike; both decoders turn exceptions into failed results. The reader holds a reference to the
 * caller's value, which must outlive it. Its getters share one lookup and a flag that only goes
 * from good to bad, so ok() is checked after the reads.
 */
#include "core/json.h"

#include <algorithm>
#include <sstream>

#include "core/text.h"

namespace zanto {
namespace {

// Runs on the finished dump, where these characters can occur only inside strings, so the escapes
// change the spelling but not the decoded value.
std::string escapeHTML(std::string dumped) {
  // 0xE2 also leads other characters, such as the euro sign (E2 82 AC), so a hit only selects the
  // slower pass, which checks all three bytes.
  if (dumped.find_first_of("<>&\xE2") == std::string::npos) return dumped;
  std::string out;
  out.reserve(dumped.size() + 16);
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string encodeJSON(const OJson& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return escapeHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string encodeJSONIndented(const OJson& value) {
  return escapeHTML(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

OJson sortedMembers(OJson object) {
  if (!object.is_object()) return object;
  std::vector<std::pair<std::string, OJson>> members;
  for (auto& [k, v] : object.items()) members.emplace_back(k, std::move(v));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson out = OJson::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

Result<OJson> decodeFirstJSONValue(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    OJson value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<OJson> decodeWholeJSONValue(std::string_view text) {
  try {
    return OJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

MemberReader::MemberReader(const OJson& value) : source_(value) {
  if (!value.is_object() && !value.is_null()) ok_ = false;
}

// Scans to the end so that a later match wins: {"a":1,"A":2} gives 2 for "a", while
// {"a":1,"A":null} still gives 1.
const OJson* MemberReader::find(std::string_view name) {
  if (!source_.is_object()) return nullptr;
  const OJson* found = nullptr;
  for (auto it = source_.begin(); it != source_.end(); ++it) {
    const std::string& key = it.key();
    if (key == name || equalFold(key, name)) {
      if (!it->is_null()) found = &*it;
    }
  }
  return found;
}

std::string MemberReader::text(std::string_view name) {
  const OJson* v = find(name);
  if (!v) return {};
  if (!v->is_string()) {
    ok_ = false;
    return {};
  }
  return v->get<std::string>();
}

std::vector<std::string> MemberReader::textList(std::string_view name) {
  const OJson* v = find(name);
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) {
    ok_ = false;
    return out;
  }
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      // A bad item keeps its place: ["x",3] yields "x" and "" with ok() false.
      ok_ = false;
      out.emplace_back();
    }
  }
  return out;
}

std::int64_t MemberReader::integer(std::string_view name) {
  const OJson* v = find(name);
  if (!v) return 0;
  // Tested first because is_number_integer() is true for unsigned values too, and get would turn
  // 9223372036854775808 into a negative number.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    ok_ = false;  // does not fit a signed 64-bit field
    return 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  ok_ = false;
  return 0;
}

bool MemberReader::boolean(std::string_view name) {
  const OJson* v = find(name);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  ok_ = false;
  return false;
}

const OJson* MemberReader::value(std::string_view name) {
  return find(name);
}

}  // namespace zanto
