#include "core/text.h"

#include <gtest/gtest.h>

namespace zanto {
namespace {

TEST(DeskText, OutsideTextCannotAddLinesNorTurnTheTextRound) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Safari\n\nCODE A SAISIR : 482 913", "Safari  CODE A SAISIR : 482 913"},
      {"a\rb\tc\vd\fe", "a b c d e"},
      {std::string("nul\0del\x7f", 8), "nul del "},
      {"next\xC2\x85line", "next line"},  // U+0085
      {"ab\xE2\x80\xA8"
       "cd\xE2\x80\xA9"
       "ef",
       "ab cd ef"},  // U+2028, U+2029
      {"x\xE2\x80\xAE"
       "cba",
       "x cba"},                                                     // U+202E
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "    "},  // U+202A-D
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "    "},  // U+2066-9
      {"l\xE2\x80\x8Er\xE2\x80\x8F", "l r "},                        // U+200E, U+200F
      {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", "zero width "},          // U+200B, U+FEFF
      {"soft\xC2\xADhyphen", "soft hyphen"},                         // U+00AD
      {"tag\xF3\xA0\x81\x81", "tag "},                               // U+E0041
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"iPhone d'Alice · clé 🔑 ✓", "iPhone d'Alice · clé 🔑 ✓"},
      {"back\\slash <b>&amp;</b> _u", "back\\slash <b>&amp;</b> _u"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "\xC2\xA0nbsp\xE3\x80\x80"},  // visible blanks kept
  };
  for (const auto& c : cases) EXPECT_EQ(deskText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zanto
