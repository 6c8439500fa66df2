/*
 * Cuts page source into tokens in one forward pass, without building a tree. Next looks at the
 * byte under at_: it hands what looks like a tag to tag(), cuts comments and doctypes itself and
 * returns the rest as text. The one piece of context carried between calls is raw_end_, which
 * tag() sets after a raw-text start tag and the following Next uses up. Names and values are
 * copies, but a token's raw is a view into the input, so the input's storage must outlive the
 * tokens.
 */
#include "desktop/internal/pagepick/tokenizer.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/text.h"

namespace varnel::desktop::pagepick {
namespace {

// Compared with tag names that are already in lower case, so each entry must be lower case too.
const char* const kRawTags[] = {"iframe", "noembed", "noframes", "noscript", "plaintext",
                                "script", "style",   "textarea", "title",    "xmp"};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only the bytes of `s`, so `word` must be lower case. `at` must not exceed s.size(), since
// the unsigned subtraction would wrap.
bool startsNoCase(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

}  // namespace

// Decodes in a single pass and does not look at its own output again: "&amp;lt;" gives "&lt;", not
// "<". An "&" that begins no known reference is copied as it stands, and the scan goes on with the
// next byte.
std::string Unescape(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    // The ";" must come within 32 bytes of the "&", so one far along in ordinary text does not
    // count as its end.
    if (semi != std::string_view::npos && semi - i <= 32) {
      std::string_view ref = s.substr(i + 1, semi - i - 1);
      if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x' || ref[1] == 'X';
        std::string digits(ref.substr(hex ? 2 : 1));
        char* end = nullptr;
        unsigned long v = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        // The digits must be used up entirely: "&#x41;" leaves "41", read as 65, and gives "A",
        // while "&#12x;" stays as written.
        if (!digits.empty() && end && *end == '\0') {
          // Zero, surrogates and numbers past the last code point become U+FFFD. So does an
          // overflowing number, for which strtoul returns its largest value.
          if (v == 0 || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) v = 0xfffd;
          AppendRune(out, static_cast<char32_t>(v));
          i = semi + 1;
          continue;
        }
      }
      bool named = false;
      for (auto [name, text] : kNamed) {
        if (ref == name) {
          out += text;
          named = true;
          break;
        }
      }
      if (named) {
        i = semi + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::optional<Token> Tokenizer::Next() {
  if (at_ >= in_.size()) return std::nullopt;
  const size_t start = at_;
  if (!raw_end_.empty()) {
    // Text up to "</name" followed by a space, "/" or ">".
    size_t i = at_;
    for (;; i++) {
      i = in_.find("</", i);
      if (i == std::string_view::npos) {
        i = in_.size();
        break;
      }
      const size_t after = i + 2 + raw_end_.size();
      if (startsNoCase(in_, i + 2, raw_end_) &&
          (after >= in_.size() || space(in_[after]) || in_[after] == '/' || in_[after] == '>'))
        break;
    }
    // Cleared whether or not there is text. For "<script></script>" i equals start, so no empty
    // token is returned and the code below reads the end tag.
    raw_end_.clear();
    if (i > start) {
      at_ = i;
      return Token{.kind = TokenKind::kText, .raw = in_.substr(start, i - start)};
    }
  }
  if (in_[at_] == '<' && at_ + 1 < in_.size()) {
    const char c = in_[at_ + 1];
    if (letter(c) || (c == '/' && at_ + 2 < in_.size() && letter(in_[at_ + 2]))) return tag(start);
    if (c == '!' || c == '?' ||
        (c == '/' && at_ + 2 < in_.size() && in_[at_ + 2] != '>' && !letter(in_[at_ + 2]))) {
      if (in_.substr(at_, 4) == "<!--") {
        // The search begins after the four bytes of the opening, so the dashes of "<!-->" do not
        // close it as well. When no end is found at_ stays put, and later calls also return
        // nothing.
        size_t end = in_.find("-->", at_ + 4);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end + 3;
        return Token{.kind = TokenKind::kComment, .raw = in_.substr(start, at_ - start)};
      }
      size_t end = in_.find('>', at_);
      if (end == std::string_view::npos) return std::nullopt;
      at_ = end + 1;
      const bool doctype = startsNoCase(in_, start + 2, "doctype");
      return Token{.kind = doctype ? TokenKind::kDoctype : TokenKind::kComment,
                   .raw = in_.substr(start, at_ - start)};
    }
    if (c == '/' && at_ + 2 < in_.size() && in_[at_ + 2] == '>') {  // "</>" is nothing
      at_ += 3;
      return Next();
    }
  }
  // Text up to the next "<" that may begin a token.
  size_t i = at_ + 1;
  // The search began one byte past at_, so a "<" that opens nothing is taken as text and the call
  // always moves forward. "a < b" comes back as one token.
  while (i < in_.size()) {
    i = in_.find('<', i);
    if (i == std::string_view::npos) {
      i = in_.size();
      break;
    }
    // Text can arrive in several tokens, because "</" stops it here even when no tag follows:
    // "a</" gives "a" and then "</".
    if (i + 1 < in_.size() &&
        (letter(in_[i + 1]) || in_[i + 1] == '/' || in_[i + 1] == '!' || in_[i + 1] == '?'))
      break;
    i++;
  }
  at_ = std::min(i, in_.size());
  return Token{.kind = TokenKind::kText, .raw = in_.substr(start, at_ - start)};
}

// Next has already checked that a letter follows the "<" or "</" at `start`. at_ is set only after
// the loop, so the early returns leave it on the "<".
std::optional<Token> Tokenizer::tag(size_t start) {
  Token t{.kind = TokenKind::kStartTag};
  size_t i = start + 1;
  if (in_[i] == '/') {
    t.kind = TokenKind::kEndTag;
    i++;
  }
  while (i < in_.size() && !space(in_[i]) && in_[i] != '/' && in_[i] != '>') t.name += lower(in_[i++]);
  for (;;) {
    // A "/" with something other than ">" after it separates like a space: "<a/b>" is the tag "a"
    // with an attribute "b".
    while (i < in_.size() && (space(in_[i]) || (in_[i] == '/' && i + 1 < in_.size() && in_[i + 1] != '>')))
      i++;
    if (i >= in_.size()) return std::nullopt;
    if (in_[i] == '>') {
      i++;
      break;
    }
    if (in_[i] == '/') {  // "/>"
      if (t.kind == TokenKind::kStartTag) t.kind = TokenKind::kSelfClosingTag;
      i += 2;
      break;
    }
    Attribute a;
    // The first character is part of the name even when it is "=".
    a.name += lower(in_[i++]);
    while (i < in_.size() && !space(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '=')
      a.name += lower(in_[i++]);
    size_t j = i;
    while (j < in_.size() && space(in_[j])) j++;
    // i has not moved past the spaces yet; without a "=" the attribute keeps an empty value and
    // the next round skips them.
    if (j < in_.size() && in_[j] == '=') {
      i = j + 1;
      while (i < in_.size() && space(in_[i])) i++;
      if (i >= in_.size()) return std::nullopt;
      if (in_[i] == '"' || in_[i] == '\'') {
        const char q = in_[i];
        size_t end = in_.find(q, i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        a.value = Unescape(in_.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        // An unquoted value takes in slashes, so "<a href=/x/>" has the value "/x/" and stays a
        // plain start tag.
        size_t end = i;
        while (end < in_.size() && !space(in_[end]) && in_[end] != '>') end++;
        a.value = Unescape(in_.substr(i, end - i));
        i = end;
      }
    }
    // Attributes of an end tag are still parsed, so that a ">" inside quotes does not end it
    // early, but they are dropped. Repeated names are kept in source order.
    if (t.kind != TokenKind::kEndTag) t.attrs.push_back(std::move(a));
  }
  at_ = i;
  t.raw = in_.substr(start, at_ - start);
  // A self-closing "<script/>" does not switch to raw text; what follows it is read as ordinary
  // markup.
  if (t.kind == TokenKind::kStartTag &&
      std::find(std::begin(kRawTags), std::end(kRawTags), t.name) != std::end(kRawTags))
    raw_end_ = t.name;
  return t;
}

}  // namespace varnel::desktop::pagepick
