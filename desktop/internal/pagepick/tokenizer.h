// An HTML5 tokenizer without a context element: text, start, end and
// self-closing tags, comments and doctypes, names in lower case, attribute
// values with their character references decoded, and every token's raw
// source text. The raw-text elements (script, style, textarea, ...) hold
// one text token up to their end tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::desktop::pagepick {

enum class TokenKind { kText, kStartTag, kEndTag, kSelfClosingTag, kComment, kDoctype };

struct Attribute {
  std::string name;   // lower case
  std::string value;  // references decoded
};

struct Token {
  TokenKind kind = TokenKind::kText;
  std::string name;  // tags: lower case
  std::vector<Attribute> attrs;
  std::string_view raw;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view in) : in_(in) {}
  // The next token; nothing at the end of the input or at its first error
  // (a tag or comment the input ends inside).
  std::optional<Token> Next();

 private:
  std::optional<Token> tag(size_t start);
  std::string_view in_;
  size_t at_ = 0;
  std::string raw_end_;  // the raw-text element whose end tag ends the text
};

// Character references decoded (numeric ones and the common named ones).
std::string Unescape(std::string_view s);

}  // namespace varnel::desktop::pagepick
