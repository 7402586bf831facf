#include "bridge/reply_envelope.h"

#include <gtest/gtest.h>

namespace zanto {
namespace {

TEST(ServerReply, MembersSortedAtEveryLevel) {
  RemoteReply r = interpretServerReply(
      200, R"({"z":1,"key_metadata":{"K2":{"b":1,"a":2},"K1":[{"y":1,"x":2}]},"a":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.reply->dump(),
            R"({"a":true,"key_metadata":{"K1":[{"x":2,"y":1}],"K2":{"a":2,"b":1}},"z":1})");
}

TEST(ServerReply, DeepNestingReadsAsAnEmptyObject) {
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  RemoteReply r = interpretServerReply(200, deep);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.reply, OJson::object());
  // Brackets inside strings do not count.
  RemoteReply s = interpretServerReply(200, "{\"a\":\"" + std::string(1000, '[') + "\\\"\"}");
  EXPECT_EQ(s.reply->at("a").get<std::string>().size(), 1001u);
}

TEST(ServerReply, LenientReads) {
  OJson o = OJson::parse(R"({"s":"x","n":-7.9,"big":1e300,"u":18446744073709551615,
                             "b":true,"o":{},"sb":"true"})");
  EXPECT_EQ(replyText(o, "s"), "x");
  EXPECT_EQ(replyText(o, "n"), "");
  EXPECT_EQ(replyText(o, "S"), "") << "server members match exactly";
  EXPECT_EQ(replyInteger(o, "n"), -7);
  EXPECT_EQ(replyInteger(o, "big"), INT64_MAX);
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
