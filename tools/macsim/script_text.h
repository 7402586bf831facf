#pragma once
// The pieces of AppleScript that every form the agent sends is made of:
// the tokens, and the text expressions (string literals with their escapes,
// (character id N) and parenthesised texts joined by "&"). osascript reads
// scripts with them; the quoting fuzz target reads the agent's scripts back
// with the same reader.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace macsim {

struct Token {
  enum Kind { Word, Text, Punct, Number } kind;
  std::string value;
};

struct ScriptError {
  std::string message;
};

void appendUtf8(std::string& out, unsigned long cp);

// String literals take AppleScript's own escapes only (\" \\ \n \r \t); any
// other backslash sequence is a syntax error, as in the real tool. Other
// characters reach a script as (character id N) joined with "&".
std::vector<Token> tokenize(std::string_view s);

// A position in a script's tokens, with the grammar the forms share.
class TokenCursor {
 public:
  explicit TokenCursor(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  bool done() const { return pos_ >= t_.size(); }
  std::size_t position() const { return pos_; }
  const std::vector<Token>& tokens() const { return t_; }
  void step() { ++pos_; }

  bool atWord(std::string_view w, std::size_t ahead = 0) const;
  bool atPunct(std::string_view p) const;
  [[noreturn]] void syntax(std::string_view what) const;
  void expectWord(std::string_view w);
  void expectPunct(std::string_view p);
  // A string: literals, (character id N) and parenthesised strings joined by "&".
  std::string text();
  std::string textTerm();
  std::string textOrNumber();

 protected:
  std::vector<Token> t_;
  std::size_t pos_ = 0;
};

}  // namespace macsim
