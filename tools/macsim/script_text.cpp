/*
 * Turns script text into tokens and parses the string expressions among them. tokenize() runs once
 * over the whole script and drops blanks and comments; TokenCursor then walks the resulting list
 * with a single index. The at... tests leave that index alone, while the expect... and text...
 * calls move it past what they accept. Malformed input in either stage ends in a thrown
 * ScriptError, not in a return value.
 */
#include "script_text.h"

#include <fmt/format.h>

#include <cctype>

namespace macsim {

// Expects cp to be at most 0x10FFFF; textTerm() checks that before calling. The multi-byte
// branches put the high bits in the lead byte and six bits in each byte after it: 0xE9 gives 0xC0
// | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto isWordChar = [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c >= 0x80;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char ch = s[i];
        if (ch == '"') {
          closed = true;
          ++i;
          break;
        }
        if (ch != '\\') {
          value.push_back(ch);
          ++i;
          continue;
        }
        // A backslash as the script's last character has nothing to escape; leaving here keeps
        // closed false, so the end-of-script error below reports it.
        if (i + 1 >= s.size()) break;
        char e = s[i + 1];
        i += 2;
        switch (e) {
          case '"':
            value.push_back('"');
            break;
          case '\\':
            value.push_back('\\');
            break;
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          default:
            throw ScriptError{"Expected “\"” but found unknown token. (-2741)"};
        }
      }
      if (!closed) throw ScriptError{"Expected “\"” but found end of script. (-2741)"};
      out.push_back({Token::Text, value});
    } else if (c == '{' || c == '}' || c == '(' || c == ')' || c == ',' || c == ':' || c == '&') {
      out.push_back({Token::Punct, std::string(1, static_cast<char>(c))});
      ++i;
    } else if (std::isdigit(c)) {
      // Digits are tested before word characters because isWordChar accepts them too, so 12ab
      // becomes Number 12 and Word ab, while ab12 stays one Word.
      std::size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({Token::Number, std::string(s.substr(start, i - start))});
    } else if (isWordChar(c)) {
      std::size_t start = i;
      while (i < s.size() && isWordChar(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({Token::Word, std::string(s.substr(start, i - start))});
    } else {
      throw ScriptError{"A unknown token can’t go here. (-2740)"};
    }
  }
  return out;
}

bool TokenCursor::atWord(std::string_view w, std::size_t ahead) const {
  std::size_t p = pos_ + ahead;
  return p < t_.size() && t_[p].kind == Token::Word && t_[p].value == w;
}
bool TokenCursor::atPunct(std::string_view p) const {
  return pos_ < t_.size() && t_[pos_].kind == Token::Punct && t_[pos_].value == p;
}
void TokenCursor::syntax(std::string_view what) const {
  std::string found = pos_ < t_.size() ? t_[pos_].value : "end of script";
  throw ScriptError{fmt::format("Expected {} but found {}. (-2741)", what, found)};
}
void TokenCursor::expectWord(std::string_view w) {
  if (!atWord(w)) syntax(fmt::format("“{}”", w));
  ++pos_;
}
void TokenCursor::expectPunct(std::string_view p) {
  if (!atPunct(p)) syntax(fmt::format("“{}”", p));
  ++pos_;
}
std::string TokenCursor::text() {
  std::string out = textTerm();
  while (atPunct("&")) {
    ++pos_;
    out += textTerm();
  }
  return out;
}
std::string TokenCursor::textTerm() {
  if (atPunct("(")) {
    ++pos_;
    // text() calls back into this method, so parentheses nest, and the inner expression may hold
    // its own & chain.
    std::string inner = text();
    expectPunct(")");
    return inner;
  }
  if (atWord("character") && atWord("id", 1)) {
    pos_ += 2;
    if (pos_ >= t_.size() || t_[pos_].kind != Token::Number) syntax("number");
    const std::string& digits = t_[pos_++].value;
    // 0x10FFFF is 1114111, seven digits, so a longer run is replaced by 0x110000, which fails the
    // next check, and std::stoul never sees a number too large for it.
    unsigned long id = digits.size() > 7 ? 0x110000 : std::stoul(digits);
    if (id > 0x10FFFF) throw ScriptError{"Invalid character id. (-1700)"};
    std::string out;
    appendUtf8(out, id);
    return out;
  }
  if (pos_ >= t_.size() || t_[pos_].kind != Token::Text) syntax("string");
  return t_[pos_++].value;
}
std::string TokenCursor::textOrNumber() {
  if (pos_ < t_.size() && (t_[pos_].kind == Token::Text || t_[pos_].kind == Token::Number))
    return t_[pos_++].value;
  // syntax() always throws, so no return is needed after it.
  syntax("string or number");
}

}  // namespace macsim
