/*
 * Turns text from outside into single lines, paths and tagged blocks for prompts, and takes such
 * blocks out again. Line and Path prepare single values, while Block and Sections send a whole
 * body through clean and then wrap it. Both clean and Line drop hidden characters before they
 * defuse tag openings, and that order must stay. Strip looks for the shape that wrap writes, so
 * the two have to change together. Nothing is kept between calls except the compiled patterns.
 */
#include "internal/prompt/blocks.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varnel::prompt {
namespace {

const RE2& tagPattern() {
  static const RE2 re("varnel_[a-z_]+");
  return re;
}

// Matches in any letter case and captures the optional slash, so that a replacement can put it
// back. The name itself is rewritten in lower case: "</VARNEL_x" becomes "‹/varnel_x".
const RE2& tagOpening() {
  static const RE2 re("(?i)<(/?)varnel");
  return re;
}

// RE2 has no back-references, so the closing name is captured as group 4 and Strip compares it
// with group 1. The body match is the shortest one, ending at the first closing varnel_ tag of
// whatever name.
const RE2& blockPattern() {
  static const RE2 re("(?s)<(varnel_[a-z_]+)([^>]*)>\n(.*?)\n</(varnel_[a-z_]+)>");
  return re;
}

void checkTag(std::string_view tag) {
  if (!RE2::FullMatch(tag, tagPattern())) {
    std::fprintf(stderr, "prompt: not a Varnel tag: %.*s\n", static_cast<int>(tag.size()), tag.data());
    std::abort();
  }
}

// LF, VT, FF, CR, NEL and the two Unicode separators. Hidden is true for these as well, so callers
// must ask lineBreak first or the breaks would vanish instead of being converted.
bool lineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool whiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Only well-formed characters reach it.
void appendRune(std::string& out, char32_t c) { AppendRune(out, c); }

// Calls fn(rune, begin, end) for every UTF-8 sequence of s, with rune -1
// for an ill-formed one.
template <typename F>
void walk(std::string_view s, F fn) {
  size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    fn(IsBadByte(r) ? UChar32(-1) : static_cast<UChar32>(r.value), i, i + r.width);
    i += r.width;
  }
}

// Calls fn(rune) for every well-formed character; ill-formed sequences are
// skipped.
template <typename F>
void forEachRune(std::string_view s, F fn) {
  walk(s, [&](UChar32 c, size_t, size_t) {
    if (c >= 0) fn(static_cast<char32_t>(c));
  });
}

// Bad bytes are left out, not replaced by U+FFFD: "bad\xff\xfe byte" becomes "bad byte".
std::string dropInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachRune(s, [&](char32_t c) { appendRune(out, c); });
  return out;
}

std::string defuse(std::string text) {
  RE2::GlobalReplace(&text, tagOpening(), "\xE2\x80\xB9\\1varnel");  // U+2039
  return text;
}

// Go's TrimSpace: Unicode white space off both ends.
std::string trimSpace(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

}  // namespace

// The cleaning every block body goes through.
std::string clean(std::string_view raw) {
  std::string valid = dropInvalid(raw);
  std::string flat;
  flat.reserve(valid.size());
  // Makes CR LF count as one break: the CR writes the LF and the LF right behind it is skipped.
  // Two LFs in a row still give two.
  bool after_cr = false;
  forEachRune(valid, [&](char32_t c) {
    bool was_cr = after_cr;
    after_cr = c == '\r';
    if (c == '\n' && was_cr) return;  // the CR already became the LF
    if (c == '\t') {
      flat.push_back('\t');
    } else if (lineBreak(c)) {
      flat.push_back('\n');
    } else if (!Hidden(c)) {
      appendRune(flat, c);
    }
  });
  // Must follow the removal of hidden characters: "<", U+200B, "varnel_x" turns into a tag opening
  // only once the U+200B is gone, and an earlier pass would miss it.
  flat = defuse(std::move(flat));

  std::string out;
  bool last_empty = false;
  size_t pos = 0;
  // The bound is inclusive so that the last line, even an empty one, gets its turn; pos then
  // becomes size + 1 and the loop ends.
  while (pos <= flat.size()) {
    size_t nl = flat.find('\n', pos);
    if (nl == std::string::npos) nl = flat.size();
    std::string_view line(flat.data() + pos, nl - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool empty = line.empty();
    // Keeps the first empty line of a run: "a\n\n\n\nb" becomes "a\n\nb".
    if (!(empty && last_empty)) {
      out.append(line);
      out.push_back('\n');
    }
    last_empty = empty;
    pos = nl + 1;
  }
  return std::string(Trim(out, "\n"));
}

namespace {

// Needed besides clean, which cuts only spaces and tabs from line ends: a body of U+00A0 alone
// survives clean but is blank here.
bool blank(std::string_view s) { return trimSpace(s).empty(); }

std::string wrap(std::string_view tag, std::string_view attrs, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2 * tag.size() + attrs.size() + 6);
  out.append("<").append(tag).append(attrs).append(">\n");
  out.append(body);
  out.append("\n</").append(tag).append(">");
  return out;
}

void trimTrailingLF(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

bool Hidden(char32_t c) {
  // These three are neither control nor format characters in Unicode, so the category tests below
  // would let them through.
  if (c == 0x2028 || c == 0x2029 || c == 0xFFFD) return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  if (t == U_CONTROL_CHAR) return true;
  return t == U_FORMAT_CHAR && c != 0x200C && c != 0x200D;
}

std::string Line(std::string_view text, size_t max) {
  std::string spaced;
  spaced.reserve(text.size());
  forEachRune(text, [&](char32_t c) {
    if (c == '\t' || lineBreak(c)) {
      spaced.push_back(' ');
    } else if (!Hidden(c)) {
      appendRune(spaced, c);
    }
  });

  std::string collapsed;
  collapsed.reserve(spaced.size());
  // A space is written only when a visible character follows, so runs at either end leave nothing:
  // "  a  b " gives "a b".
  bool in_space = false;
  forEachRune(spaced, [&](char32_t c) {
    if (whiteSpace(c)) {
      in_space = true;
      return;
    }
    if (in_space && !collapsed.empty()) collapsed.push_back(' ');
    in_space = false;
    appendRune(collapsed, c);
  });
  std::string out = defuse(std::move(collapsed));
  if (max == 0) return out;

  // Counts code points, not bytes. With max 5, "abcdefgh" sets cut to 4 and counts 8, giving
  // "abcd…"; "abcde" counts 5 and is returned whole.
  size_t count = 0;
  size_t cut = std::string::npos;  // byte offset after max-1 characters
  int32_t i = 0;
  const auto n = static_cast<int32_t>(out.size());
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  while (i < n) {
    U8_FWD_1(p, i, n);
    ++count;
    if (count == max - 1) cut = static_cast<size_t>(i);
  }
  if (count <= max) return out;
  // count starts at 1 and so never equals max - 1 here; cut would still be npos. The result is the
  // ellipsis alone.
  if (max == 1) cut = 0;
  out.resize(cut);
  out.append("\xE2\x80\xA6");  // U+2026
  return out;
}

std::string Path(std::string_view text) {
  // A leading quote forces quoting, so that an unquoted result is never mistaken for a quoted one.
  bool plain =
      ValidUtf8(text) && !(text.size() > 0 && text.front() == '"') && !RE2::PartialMatch(text, tagOpening());
  if (plain) {
    forEachRune(text, [&](char32_t c) {
      if (c == '\t' || lineBreak(c) || Hidden(c)) plain = false;
    });
  }
  if (plain) return std::string(text);
  std::string quoted = Quote(text);
  RE2::GlobalReplace(&quoted, tagOpening(), "\\\\x3c\\1varnel");
  return quoted;
}

std::string Unfence(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Works from the left in threes, so at most two arrows of a run stay as they were: "<<<<"
    // becomes "‹‹‹<".
    if (text.substr(i, 3) == "<<<") {
      out.append("\xE2\x80\xB9\xE2\x80\xB9\xE2\x80\xB9");
      i += 3;
    } else if (text.substr(i, 3) == ">>>") {
      out.append("\xE2\x80\xBA\xE2\x80\xBA\xE2\x80\xBA");
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string Block(std::string_view tag, std::string_view text) {
  checkTag(tag);
  std::string body = clean(text);
  if (blank(body)) return {};
  return wrap(tag, "", body);
}

std::vector<std::string> Sections(std::string_view tag, std::string_view text, size_t max) {
  checkTag(tag);
  std::string body = clean(text);
  if (blank(body)) return {};
  std::string whole = wrap(tag, "", body);
  if (whole.size() <= max) return {whole};

  // Measured with two-digit part numbers and a one-byte body; room gives that byte back. For
  // varnel_f the overhead is 40, so max 49 leaves a room of 10.
  const size_t overhead = wrap(tag, " part=\"99 of 99\"", "x").size();
  const size_t room = max > overhead ? max - overhead + 1 : 1;

  std::vector<std::string> parts;
  std::string cur;
  auto close = [&] {
    // wrap adds its own line feed before the closing tag, so the part's trailing ones are dropped.
    trimTrailingLF(cur);
    // A part that held only line feeds says nothing; it is not sent.
    if (!cur.empty()) parts.push_back(std::move(cur));
    cur.clear();
  };
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    // The line keeps its line feed, which therefore counts towards room.
    size_t end = nl == std::string::npos ? body.size() : nl + 1;
    std::string_view line(body.data() + pos, end - pos);
    pos = end;
    if (cur.size() + line.size() <= room) {
      cur.append(line);
      continue;
    }
    close();
    if (line.size() <= room) {
      cur.assign(line);
      continue;
    }
    while (line.size() > room) {
      size_t cut = CutUtf8(line, room).size();
      // With a cut of 0 the line would never get shorter and the loop would not end.
      if (cut == 0) cut = room;  // a room smaller than one character: callers' fault
      cur.assign(line.substr(0, cut));
      close();
      line.remove_prefix(cut);
    }
    // The rest of a long line opens the next part, and following lines may still join it.
    cur.assign(line);
  }
  close();

  // Wrapping waits until all parts exist, because each one states the total.
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string attrs = " part=\"" + std::to_string(i + 1) + " of " + std::to_string(parts.size()) + "\"";
    out.push_back(wrap(tag, attrs, parts[i]));
  }
  return out;
}

std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    std::string trimmed = trimSpace(t);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.append("\n\n");
    out.append(trimmed);
  }
  return out;
}

std::string Strip(std::string_view text, std::string_view tag) {
  std::vector<std::string> kept;
  size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[5];
  while (pos <= text.size() && blockPattern().Match(input, pos, text.size(), RE2::UNANCHORED, m, 5)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    if (m[1] == re2::StringPiece(tag.data(), tag.size()) && m[4] == m[1]) {
      kept.emplace_back(text.substr(pos, start - pos));
    } else {
      // A block with another name, or with names that differ, is kept with the text before it as
      // one piece. Join then puts a blank line after it, even where the input had a single line
      // feed.
      kept.emplace_back(text.substr(pos, end - pos));
    }
    pos = end;
  }
  if (pos < text.size()) kept.emplace_back(text.substr(pos));
  return Join(kept);
}

}  // namespace varnel::prompt
