/*
 * Checks that the tree readers answer a missing name or a wrong type with an empty text, 0, false
 * or an empty list instead of failing.
 */
#include "core/server_tree.h"

#include <gtest/gtest.h>

#include <limits>

namespace zanto {
namespace {

TEST(ServerTree, LenientReads) {
  const OJson tree =
      OJson::parse(R"({"t":"x","n":2.9,"neg":-2.9,"big":1e300,"u":18446744073709551615,"s":"2",)"
                   R"("b":true,"bs":"true","list":["a",1,null,"b",["c"]],"notlist":"a"})");
  EXPECT_EQ(treeText(tree, "t"), "x");
  EXPECT_EQ(treeText(tree, "n"), "");
  EXPECT_EQ(treeText(tree, "T"), "") << "names are exact";
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(treeInteger(tree, "n"), 2);
  EXPECT_EQ(treeInteger(tree, "neg"), -2);
  // 1e300 and 2^64 - 1 exceed the signed range and are held at its maximum.
  EXPECT_EQ(treeInteger(tree, "big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(treeInteger(tree, "u"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(treeInteger(tree, "s"), 0);
  EXPECT_TRUE(treeBool(tree, "b"));
  EXPECT_FALSE(treeBool(tree, "bs"));
  EXPECT_EQ(treeTextList(tree, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(treeTextList(tree, "notlist").empty());
  EXPECT_EQ(treeText(OJson::parse("[1]"), "t"), "") << "not an object";
}

}  // namespace
}  // namespace zanto
