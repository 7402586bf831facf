#include "bridge/reply_envelope.h"

#include <algorithm>

#include "core/server_tree.h"
#include "core/text.h"
#include "core/text_format.h"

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

// Replies are shallow; what lies deeper than this is read as null, so that
// nothing walks a 1 MiB reply nested a million levels, and the rest of the
// reply (a command among it) is still read.
constexpr int kMaxReplyDepth = 128;

// Builds the tree as nlohmann's own parser does, with containers beyond
// kMaxReplyDepth replaced by null.
class BoundedTree {
 public:
  using Json = OJson;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t& v) { return value(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(string_t& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool value(Json v) {
    if (skipped_ == 0) place(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (skipped_ > 0 || static_cast<int>(stack_.size()) >= kMaxReplyDepth) {
      if (skipped_++ == 0) place(Json(nullptr));
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (skipped_ > 0)
      --skipped_;
    else
      stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  int skipped_ = 0;
  std::string error_;
};

bool hex4(std::string_view s, std::size_t at, unsigned& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    out = out * 16 + d;
  }
  return true;
}

// Escapes of half a surrogate pair (which a JavaScript server writes for a
// lone surrogate) become U+FFFD, as an invalid byte does.
std::string repairSurrogateEscapes(std::string text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    unsigned unit = 0;
    if (i + 1 < text.size() && text[i + 1] == 'u' && hex4(text, i + 2, unit) && unit >= 0xD800 &&
        unit <= 0xDFFF) {
      unsigned low = 0;
      const bool paired = unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' &&
                          text[i + 7] == 'u' && hex4(text, i + 8, low) && low >= 0xDC00 &&
                          low <= 0xDFFF;
      if (paired) {
        i += 11;
        continue;
      }
      text.replace(i + 2, 4, "fffd");
    }
    ++i;  // the escaped character
  }
  return text;
}

// The reply as an object, or why it cannot be read as one.
std::optional<OJson> readReplyObject(std::string_view body, std::string& why) {
  // One bad byte spoils only the string it stands in.
  const std::string text = repairSurrogateEscapes(repairUtf8(body));
  BoundedTree tree;
  if (!OJson::sax_parse(text.begin(), text.end(), &tree)) {
    why = tree.error().empty() ? std::string("not JSON") : tree.error();
    return std::nullopt;
  }
  if (!tree.root().is_object()) {
    why = sprintf("a JSON %s, not an object", std::string(tree.root().type_name()));
    return std::nullopt;
  }
  return std::move(tree.root());
}

const OJson* member(const OJson& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

RemoteReply interpretServerReply(int status, std::string_view body) {
  OJson object = OJson::object();
  std::string unreadable;
  // An empty body carries nothing that could be lost.
  if (!trimSpace(body).empty()) {
    if (auto read = readReplyObject(body, unreadable)) object = std::move(*read);
  }
  sortDeep(object);
  RemoteReply r;
  r.status = status;
  const bool success = status >= 200 && status <= 299;
  if (success && !unreadable.empty()) {
    // A command may have been in it: never taken for a success.
    r.unreadable = std::move(unreadable);
    r.outcome = fail(std::string(kUnreadableReply));
    r.reply = std::move(object);
    return r;
  }
  const OJson* ok = member(object, "ok");
  const bool okFalse = ok && ok->is_boolean() && !ok->get<bool>();
  if (success && !okFalse) {
    r.reply = std::move(object);
    return r;
  }
  std::string message = replyText(object, "error");
  r.outcome = fail(message.empty() ? sprintf("HTTP %d", status) : message);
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
