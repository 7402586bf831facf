#include "bridge/reply_envelope.h"

#include <gtest/gtest.h>

namespace zanto {
namespace {

TEST(ServerReply, MembersSortedAtEveryLevel) {
  // K1 holds its object inside an array, so the sorting has to reach through arrays too; comparing
  // dumped text makes the member order count.
  RemoteReply r = interpretServerReply(
      200, R"({"z":1,"key_metadata":{"K2":{"b":1,"a":2},"K1":[{"y":1,"x":2}]},"a":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.reply->dump(),
            R"({"a":true,"key_metadata":{"K1":[{"x":2,"y":1}],"K2":{"a":2,"b":1}},"z":1})");
}

// A command in a reply must never be lost to the rest of it: an invalid
// byte spoils only its string, a nesting too deep only its own member.
TEST(ServerReply, ReadLenientlySoThatTheCommandSurvives) {
  const std::string command = R"("command":{"id":7,"payload":{},"type":"scan"})";
  RemoteReply bad = interpretServerReply(
      200, "{\"key_metadata\":{\"K\":{\"label\":\"Alice \xff\xfe\"}}," + command + "}");
  ASSERT_TRUE(bad.ok()) << bad.outcome.error().message;
  EXPECT_EQ(bad.reply->at("key_metadata").at("K").at("label"), "Alice \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(replyInteger(bad.reply->at("command"), "id"), 7);

  // 128 levels are kept; what lies deeper reads as null.
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  RemoteReply kept = interpretServerReply(200, "{\"a\":" + nested(127) + "}");
  const OJson* at = &kept.reply->at("a");
  for (int depth = 2; depth < 128; ++depth) at = &at->at(0);
  EXPECT_EQ(*at, OJson::array());
  RemoteReply deep = interpretServerReply(
      200, "{\"key_metadata\":{\"x\":" + nested(100000) + "}," + command + "}");
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(replyText(deep.reply->at("command"), "type"), "scan");
  const OJson* d = &deep.reply->at("key_metadata").at("x");
  for (int depth = 3; depth < 128; ++depth) d = &d->at(0);
  EXPECT_EQ(*d, OJson::array({nullptr}));

  // Half a surrogate pair, as a JavaScript server writes a lone one.
  RemoteReply lone =
      interpretServerReply(200, R"({"a":"x\ud800y","b":"\ud83d\ude00","c":"\udc00"})");
  ASSERT_TRUE(lone.ok());
  EXPECT_EQ(lone.reply->at("a"), "x\xef\xbf\xbdy");
  EXPECT_EQ(lone.reply->at("b"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(lone.reply->at("c"), "\xef\xbf\xbd");
  // Brackets inside strings do not count.
  RemoteReply s = interpretServerReply(200, "{\"a\":\"" + std::string(1000, '[') + "\\\"\"}");
  EXPECT_EQ(s.reply->at("a").get<std::string>().size(), 1001u);
}

TEST(ServerReply, A2xxReplyThatCannotBeReadFails) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"ok":true,"command":{"id":7)", "parse error"},
      {"[]", "a JSON array, not an object"},
      {"\"ok\"", "a JSON string, not an object"},
      {"<html>ok</html>", "parse error"},
      {"{\"a\":1}\xff", "parse error"},
  };
  for (const auto& c : cases) {
    RemoteReply r = interpretServerReply(200, c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.outcome.error().message, kUnreadableReply) << c.body;
    EXPECT_NE(r.unreadable.find(c.reason), std::string::npos) << r.unreadable;
    EXPECT_EQ(*r.reply, OJson::object());
  }
  // Nothing was in an empty body; under an error status the status speaks.
  EXPECT_TRUE(interpretServerReply(204, "").ok());
  EXPECT_TRUE(interpretServerReply(200, " \n").ok());
  RemoteReply proxy = interpretServerReply(502, "<html>Bad Gateway</html>");
  EXPECT_EQ(proxy.outcome.error().message, "HTTP 502");
  EXPECT_TRUE(proxy.unreadable.empty());
}

TEST(ServerReply, LenientReads) {
  OJson o = OJson::parse(R"({"s":"x","n":-7.9,"big":1e300,"u":18446744073709551615,
                             "b":true,"o":{},"sb":"true"})");
  EXPECT_EQ(replyText(o, "s"), "x");
  EXPECT_EQ(replyText(o, "n"), "");
  EXPECT_EQ(replyText(o, "S"), "") << "server members match exactly";
  // The fraction is dropped toward zero: -7.9 gives -7, where rounding down would give -8.
  EXPECT_EQ(replyInteger(o, "n"), -7);
  EXPECT_EQ(replyInteger(o, "big"), INT64_MAX);
  // 2^64-1 does not fit and is clamped; a plain cast would turn it into -1.
  EXPECT_EQ(replyInteger(o, "u"), INT64_MAX);
  EXPECT_EQ(replyInteger(o, "s"), 0);
  EXPECT_TRUE(replyBool(o, "b"));
  EXPECT_FALSE(replyBool(o, "sb"));
  EXPECT_NE(replyObject(o, "o"), nullptr);
  EXPECT_EQ(replyObject(o, "s"), nullptr);
  EXPECT_EQ(replyObject(o, "missing"), nullptr);
}

}  // namespace
}  // namespace zanto
