#include "bridge/reply_envelope.h"

#include <algorithm>

#include "core/format.h"
#include "core/server_tree.h"

namespace zanto {
namespace {

void sortDeep(OJson& v) {
  if (v.is_array()) {
    for (auto& e : v) sortDeep(e);
    return;
  }
  if (!v.is_object()) return;
  std::vector<std::pair<std::string, OJson>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), std::move(*it));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson out = OJson::object();
  for (auto& [k, e] : members) {
    sortDeep(e);
    out[k] = std::move(e);
  }
  v = std::move(out);
}

// Replies are shallow; a deeper nesting is refused before anything walks it
// recursively (a 1 MiB reply could otherwise nest a million levels).
constexpr int kMaxReplyDepth = 128;

bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

const OJson* member(const OJson& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

RemoteReply interpretServerReply(int status, std::string_view body) {
  OJson object = OJson::object();
  if (nestingWithin(body, kMaxReplyDepth)) {
    try {
      OJson decoded = OJson::parse(body.begin(), body.end());
      if (decoded.is_object()) object = std::move(decoded);
    } catch (const std::exception&) {
    }
  }
  sortDeep(object);
  RemoteReply r;
  r.status = status;
  const OJson* ok = member(object, "ok");
  const bool okFalse = ok && ok->is_boolean() && !ok->get<bool>();
  if (status >= 200 && status <= 299 && !okFalse) {
    r.reply = std::move(object);
    return r;
  }
  std::string message = replyText(object, "error");
  r.error = Error(message.empty() ? sprintf("HTTP %d", status) : message);
  r.reply = std::move(object);
  return r;
}

// A reply's members are read as any server tree is.
std::string replyText(const OJson& object, std::string_view name) {
  return treeText(object, name);
}

bool replyBool(const OJson& object, std::string_view name) {
  return treeBool(object, name);
}

std::int64_t replyInteger(const OJson& v) {
  return treeInteger(v);
}

std::int64_t replyInteger(const OJson& object, std::string_view name) {
  return treeInteger(object, name);
}

const OJson* replyObject(const OJson& object, std::string_view name) {
  const OJson* v = member(object, name);
  return v && v->is_object() ? v : nullptr;
}

}  // namespace zanto
