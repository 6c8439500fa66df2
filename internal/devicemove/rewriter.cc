/*
 * Replaces old folder paths inside JSON lines while copying the other bytes as they came.
 * NewRewriter prepares the pairs, longest From first, for exact matching, and a reduced set of
 * needles for a cheap test of whether a line matters at all. Lines or Line finds such a line,
 * rewriteLine checks it as JSON, and then value, container and stringToken walk it recursively,
 * appending to one output. stringToken hands decoded text to innerJSON, which starts the same walk
 * again, or else to String. The walkers check no syntax themselves, so validJson has to run before
 * them.
 */
#include "internal/devicemove/rewriter.h"

#include <string.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace varnel::devicemove {
namespace {

// Bounds the recursion of value and container, since validJson turns deeper text away before they
// see it. JSON held in a string is counted afresh.
constexpr int kMaxNesting = 64;

// Bytes that can continue a path. Those from 0x80 up count as well, so a UTF-8 letter right before
// a path hides it: "é/Users/old" is not matched.
bool pathChar(unsigned char c) {
  if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("._-~/\\:%+@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool tailStop(unsigned char c) {
  return c <= 0x20 ||
         std::string_view("\"'`<>|,;()[]{}*?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool separator(char c) { return c == '/' || c == '\\'; }

// The inside of the JSON string of `s` as Go's encoder writes it, HTML
// escapes included: how a path appears inside a JSON text.
std::string needleForm(std::string_view s) {
  std::string out;
  json_detail::AppendString(out, s);
  return out.substr(1, out.size() - 2);
}

// A JSON string of `s` without HTML escaping, the way the agents write
// their own lines: the kit's encoding with its three HTML escapes undone.
void appendJson(std::string& out, std::string_view s) {
  std::string enc;
  json_detail::AppendString(enc, s);
  out.reserve(out.size() + enc.size());
  for (size_t i = 0; i < enc.size();) {
    if (enc[i] != '\\') {
      out.push_back(enc[i++]);
      continue;
    }
    // Escapes are taken whole, so an escaped backslash followed by the letters u003c is copied as
    // it is and not mistaken for an escaped '<'. Reading enc[i + 1] stays in range because the
    // encoder ends no string on a lone backslash.
    const std::string_view esc = std::string_view(enc).substr(i, enc[i + 1] == 'u' ? 6 : 2);
    if (esc == "\\u003c" || esc == "\\u003e" || esc == "\\u0026") {
      out.push_back(esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : '&');
    } else {
      out.append(esc);
    }
    i += esc.size();
  }
}

// The text of a JSON string token (with its quotes): a view of the token
// when it holds no escapes, else decoded into `scratch`. False when it
// cannot be decoded.
bool decodeToken(std::string_view token, std::string& scratch, std::string_view& text) {
  // The resulting view points into `token` or `scratch` and holds only until that one changes.
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos && ValidUtf8(inner)) {
    text = inner;
    return true;
  }
  auto v = ParseJson(token);
  if (!v || !v->is_string()) return false;
  scratch.assign(v->get_string().data(), v->get_string().size());
  text = scratch;
  return true;
}

// The index just after the JSON value at `at`.
size_t skipValue(std::string_view b, size_t at) {
  const size_t n = b.size();
  if (at >= n) return n;
  const char c = b[at];
  if (c == '"') {
    for (size_t i = at + 1; i < n; ++i) {
      if (b[i] == '\\') {
        ++i;
      } else if (b[i] == '"') {
        return i + 1;
      }
    }
    return n;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t i = at; i < n; ++i) {
      const char d = b[i];
      if (d == '"') {
        // The loop's own ++i steps past the closing quote, hence the - 1. Brackets inside the
        // string never reach the depth count.
        i = skipValue(b, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return n;
  }
  for (size_t i = at; i < n; ++i) {
    const char d = b[i];
    if (d == ',' || d == '}' || d == ']' || jsonSpace(d)) return i;
  }
  return n;
}

size_t skipSpace(std::string_view b, size_t i) {
  while (i < b.size() && jsonSpace(b[i])) ++i;
  return i;
}

// The types of the agent's thinking blocks, which carry a signature over
// their text and are copied byte for byte.
bool isThinking(std::string_view type) { return type == "thinking" || type == "redacted_thinking"; }

bool validJson(std::string_view text) {
  // Nesting is measured first, so ParseJson is not run on text deeper than the limit.
  return detail::nesting(text) <= kMaxNesting && ParseJson(text).has_value();
}

}  // namespace

namespace detail {

size_t prefixAt(std::string_view text, size_t at, std::string_view path, bool fold) {
  if (!fold) return text.substr(std::min(at, text.size())).starts_with(path) ? path.size() : 0;
  size_t i = at, j = 0;
  // Both sides are read rune by rune and advance by their own widths, because letters that fold
  // alike can differ in length: the Kelvin sign takes three bytes and matches a one-byte "k". The
  // result therefore counts bytes of `text`, not of `path`. A byte that is not UTF-8 matches only
  // the same byte.
  while (j < path.size()) {
    if (i >= text.size()) return 0;
    const Rune a = DecodeRune(text.substr(i)), b = DecodeRune(path.substr(j));
    if (IsBadByte(a) || IsBadByte(b)) {
      if (!(IsBadByte(a) && IsBadByte(b) && text[i] == path[j])) return 0;
    } else if (a.value != b.value && u_foldCase(static_cast<UChar32>(a.value), U_FOLD_CASE_DEFAULT) !=
                                         u_foldCase(static_cast<UChar32>(b.value), U_FOLD_CASE_DEFAULT)) {
      return 0;
    }
    i += a.width;
    j += b.width;
  }
  return i - at;
}

int nesting(std::string_view b) {
  int depth = 0, most = 0;
  bool in_string = false;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return most;
}

}  // namespace detail

Rewriter NewRewriter(std::string_view from_os, std::string_view to_os, std::vector<Pair> pairs) {
  Rewriter r;
  r.fromWin_ = from_os == "windows";
  r.toWin_ = to_os == "windows";
  const auto trim = [](std::string& p) {
    while (!p.empty() && separator(p.back())) p.pop_back();
  };
  for (auto& p : pairs) {
    trim(p.From);
    trim(p.To);
    // Compared after trimming: a From of "/" is empty by now and would leave a needle that occurs
    // in any text, and a pair that differed only in its last separator changes nothing.
    if (!p.From.empty() && p.From != p.To) r.pairs_.push_back(std::move(p));
  }
  // matchAt takes the first pair that fits, so the deeper folder has to come first. Among equal
  // From values the caller's order stands.
  std::stable_sort(r.pairs_.begin(), r.pairs_.end(),
                   [](const Pair& a, const Pair& b) { return a.From.size() > b.From.size(); });
  for (const auto& p : r.pairs_) {
    std::string once = needleForm(p.From);
    std::string twice = needleForm(once);
    r.needles_.push_back(p.From);
    r.needles_.push_back(std::move(once));
    r.needles_.push_back(std::move(twice));
  }
  for (const auto& n : r.needles_) {
    // With /Users/old and /Users/old/proj only the shorter one is searched for. C:\a keeps all
    // three of its forms, with one, two and four backslashes, as none of them holds another.
    const bool covered = std::any_of(r.needles_.begin(), r.needles_.end(), [&](const std::string& m) {
      return (m.size() < n.size() && n.find(m) != std::string::npos) ||
             (m == n && &m < &n);  // the first of equal needles stays
    });
    if (!covered) r.search_.push_back(n);
  }
  return r;
}

size_t Rewriter::nextMention(std::string_view b, size_t from, std::vector<size_t>* next) const {
  if (fromWin_) {
    // memmem cannot fold case, so each rune start is tried in turn; stepping by whole runes keeps
    // prefixAt from beginning inside one.
    for (size_t i = from; i < b.size();) {
      for (const auto& n : search_) {
        if (detail::prefixAt(b, i, n, true) > 0) return i;
      }
      i += static_cast<unsigned char>(b[i]) < 0x80 ? 1 : DecodeRune(b.substr(i)).width;
    }
    return std::string_view::npos;
  }
  // Each needle's next place is kept between calls, so a rare needle is not
  // searched for again over the whole rest for every line.
  constexpr size_t kUnknown = std::string_view::npos - 1;
  if (next->size() != search_.size()) next->assign(search_.size(), kUnknown);
  size_t first = std::string_view::npos;
  for (size_t k = 0; k < search_.size(); ++k) {
    size_t& at = (*next)[k];
    // A remembered place at or after `from` still holds, so only one that has fallen behind is
    // looked up again. npos is never below `from`, so a needle once missing is not searched for
    // again. This needs the same bytes and a `from` that never goes back while `next` is in use.
    if (at == kUnknown || at < from) {
      const auto& n = search_[k];
      const void* p =
          from < b.size() ? memmem(b.data() + from, b.size() - from, n.data(), n.size()) : nullptr;
      at = p ? static_cast<size_t>(static_cast<const char*>(p) - b.data()) : std::string_view::npos;
    }
    first = std::min(first, at);
  }
  return first;
}

// A filter that may say yes too often, since it ignores path boundaries: "/Users/olden" passes
// here and is left alone later by matchAt.
bool Rewriter::mentions(std::string_view bytes) const {
  if (fromWin_) {
    std::vector<size_t> next;
    return !search_.empty() && nextMention(bytes, 0, &next) != std::string_view::npos;
  }
  return std::any_of(search_.begin(), search_.end(), [&](const std::string& n) {
    return memmem(bytes.data(), bytes.size(), n.data(), n.size()) != nullptr;
  });
}

Rewriter::Match Rewriter::matchAt(std::string_view text, size_t at) const {
  if (at > 0 && pathChar(static_cast<unsigned char>(text[at - 1]))) return {};
  for (const auto& p : pairs_) {
    const size_t n = detail::prefixAt(text, at, p.From, fromWin_);
    if (n == 0) continue;
    const size_t after = at + n;
    // When the next byte continues the name, the loop goes on to the shorter pairs:
    // "/Users/old/projects" fails for /Users/old/proj at the "e" and then fits /Users/old. The
    // returned pointer leads into pairs_.
    if (after == text.size() || separator(text[after]) ||
        !pathChar(static_cast<unsigned char>(text[after]))) {
      return {&p, n};
    }
  }
  return {};
}

std::string Rewriter::String(std::string_view text) const {
  if (pairs_.empty()) return std::string(text);
  std::string out;
  size_t copied = 0, i = 0;
  bool matched = false;
  while (i < text.size()) {
    const Match m = matchAt(text, i);
    if (!m.pair) {
      i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : DecodeRune(text.substr(i)).width;
      continue;
    }
    if (!matched) out.reserve(text.size() + 64);
    matched = true;
    out.append(text.substr(copied, i - copied)).append(m.pair->To);
    i += m.size;
    // Only the tail of this one path has its separators turned. It ends at the first tailStop
    // byte, so a slash later in the sentence stays as it is.
    if (fromWin_ != toWin_) {
      const char from = toWin_ ? '/' : '\\', to = toWin_ ? '\\' : '/';
      for (; i < text.size() && !tailStop(static_cast<unsigned char>(text[i])); ++i) {
        out.push_back(text[i] == from ? to : text[i]);
      }
    }
    // `copied` marks how far `text` has been dealt with; the gap up to the next match is appended
    // in one piece.
    copied = i;
  }
  if (!matched) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Takes in the spaces on both sides of the value, so the caller finds a comma, a closing bracket
// or the end at the returned index.
size_t Rewriter::value(std::string_view b, size_t at, std::string& out) const {
  size_t i = skipSpace(b, at);
  out.append(b.substr(at, i - at));
  if (i >= b.size()) return i;
  size_t end;
  const char c = b[i];
  if (c == '{' || c == '[') {
    end = container(b, i, out);
  } else {
    end = skipValue(b, i);
    if (c == '"') {
      stringToken(b.substr(i, end - i), out);
    } else {
      out.append(b.substr(i, end - i));
    }
  }
  i = skipSpace(b, end);
  out.append(b.substr(end, i - end));
  return i;
}

// Walks the container once: an object whose last top-level "type" names a
// thinking block is put back as it came once its end is known.
size_t Rewriter::container(std::string_view b, size_t start, std::string& out) const {
  const bool object = b[start] == '{';
  const size_t out_start = out.size();
  out.push_back(b[start]);
  size_t i = start + 1;
  std::string type;
  std::string scratch;
  for (;;) {
    const size_t s = skipSpace(b, i);
    out.append(b.substr(i, s - i));
    i = s;
    if (i >= b.size()) return i;
    if (b[i] == '}' || b[i] == ']') {
      out.push_back(b[i++]);
      break;
    }
    if (object) {
      const size_t key_end = skipValue(b, i);
      std::string_view key;
      // Keys are decoded only to be compared, so one spelled with escapes counts as "type" too;
      // the raw key is what goes to `out`.
      const bool is_type = decodeToken(b.substr(i, key_end - i), scratch, key) && key == "type";
      const size_t colon = skipSpace(b, key_end);
      const size_t after = colon < b.size() && b[colon] == ':' ? colon + 1 : colon;
      out.append(b.substr(i, after - i));  // the key as it was
      i = after;
      if (is_type) {
        const size_t v = skipSpace(b, i);
        std::string_view t;
        const bool is_string =
            v < b.size() && b[v] == '"' && decodeToken(b.substr(v, skipValue(b, v) - v), scratch, t);
        // Copied, because `scratch` is reused for the next key. A later "type" that is no string
        // clears the name, and the object is then rewritten.
        type.assign(is_string ? t : std::string_view());
      }
    }
    i = value(b, i, out);
    if (i < b.size() && b[i] == ',') out.push_back(b[i++]);
  }
  if (object && isThinking(type)) {
    // Nested strings may already have been rewritten into `out`, so everything since `out_start`
    // is cut off and the raw bytes take its place.
    out.resize(out_start);
    out.append(b.substr(start, i - start));
  }
  return i;
}

void Rewriter::stringToken(std::string_view token, std::string& out) const {
  std::string scratch;
  std::string_view text;
  // A text that holds no needle has no old path to replace (every needle
  // that is not searched for holds one that is): it stays as it was.
  if (!decodeToken(token, scratch, text) || !mentions(text)) {
    out.append(token);
    return;
  }
  // Tried before String, which would also replace paths in the inner keys.
  auto inner = innerJSON(text);
  const std::string result = inner ? std::move(*inner) : String(text);
  // Equal text goes back as the token was, since encoding it anew could change its escapes.
  if (result == text) {
    out.append(token);
  } else {
    appendJson(out, result);
  }
}

std::optional<std::string> Rewriter::innerJSON(std::string_view text) const {
  const std::string_view t = TrimUnicodeSpace(text);
  // nullopt sends the caller to String, so text that only looks like JSON still gets its paths
  // replaced.
  if (t.size() < 2 || (t[0] != '{' && t[0] != '[') || !mentions(t) || !validJson(t)) return std::nullopt;
  const size_t lead = static_cast<size_t>(t.data() - text.data());
  std::string out(text.substr(0, lead));
  out.reserve(text.size());
  value(t, 0, out);
  out.append(text.substr(lead + t.size()));
  return out;
}

Status Rewriter::rewriteLine(std::string_view line, std::string& out) const {
  // Checked before anything is appended, so a refused line leaves `out` as it was.
  if (!validJson(line)) return Fail(Error(std::string(kNotJson)));
  value(line, 0, out);
  return OkStatus();
}

Result<std::pair<std::string, bool>> Rewriter::Line(std::string_view line) const {
  if (!mentions(line)) return std::pair{std::string(line), false};
  std::string out;
  out.reserve(line.size() + 64);
  TRY(rewriteLine(line, out));
  const bool changed = out != line;
  return std::pair{std::move(out), changed};
}

Result<std::string> Rewriter::Lines(std::string content_in) const {
  if (search_.empty()) return content_in;
  std::vector<size_t> next;
  if (nextMention(content_in, 0, &next) == std::string_view::npos) return content_in;
  const std::string_view content = content_in;
  std::string out;
  out.reserve(content.size());
  size_t cursor = 0;
  // Lines that mention no old path are copied as they are, in one piece up
  // to the next line that does.
  while (cursor < content.size()) {
    const size_t m = nextMention(content, cursor, &next);
    if (m == std::string_view::npos) break;
    // Widens the hit to its whole line. In "{}\n" followed by {"a":"/Users/old"} the hit is at 9
    // and the line feed at 2, so the line starts at 3 and bytes 0 to 2 are copied untouched. A hit
    // at 0 is handled apart, as m - 1 would wrap round.
    const size_t nl = m == 0 ? std::string_view::npos : content.rfind('\n', m - 1);
    const size_t start = nl == std::string_view::npos || nl < cursor ? cursor : nl + 1;
    size_t end = content.find('\n', m);
    if (end == std::string_view::npos) end = content.size();
    out.append(content.substr(cursor, start - cursor));
    const std::string_view line = content.substr(start, end - start);
    if (TrimSpace(line).empty() || !mentions(line)) {
      out.append(line);
    } else {
      TRY(rewriteLine(line, out));
    }
    if (end < content.size()) out.push_back('\n');
    // One past the end after a last line without a line feed, which is why the copy of the rest is
    // guarded by a check.
    cursor = end + 1;
  }
  if (cursor < content.size()) out.append(content.substr(cursor));
  return out;
}

}  // namespace varnel::devicemove
