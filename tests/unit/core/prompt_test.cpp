/*
 * Pipes text into standard input and checks what the prompt functions make of it: one trimmed line
 * per call, and nullopt once the input has ended with nothing left to give.
 */
#include <gtest/gtest.h>

#include "core/util.h"
#include "support/stdin_pipe.h"

namespace zanto {
namespace {

TEST(PromptLine, OneTrimmedLinePerCallAndTheEndOfInput) {
  struct Case {
    const char* input;
    std::optional<std::string> first;
    std::optional<std::string> second;
  };
  const Case cases[] = {
      // What follows the line feed in the same read is dropped.
      {"  123456 \nextra\n", "123456", std::nullopt},
      {"\n", "", std::nullopt},
      {"\t \r\n", "", std::nullopt},
      {"last line without a feed", "last line without a feed", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    testing::StdinPipe in;
    in.write(c.input);
    in.close();
    EXPECT_EQ(promptLineOrEnd(""), c.first);
    EXPECT_EQ(promptLineOrEnd(""), c.second);
  }
}

TEST(PromptLine, LinesWrittenOneAtATimeAreReadInTurn) {
  testing::StdinPipe in;
  in.write("q\n");
  EXPECT_EQ(promptLineOrEnd(""), "q");
  // Two writes without a line feed between them form one line, so the call returns 123456.
  in.write("123");
  in.write("456\n");
  EXPECT_EQ(promptLineOrEnd(""), "123456");
  in.close();
  EXPECT_EQ(promptLineOrEnd(""), std::nullopt);
  // promptLine turns the same end of input into an empty text.
  EXPECT_EQ(promptLine(""), "");
}

}  // namespace
}  // namespace zanto
