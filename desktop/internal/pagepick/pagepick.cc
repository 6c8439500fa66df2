/*
 * Builds fresh copies of a pick and its elements with texts, numbers, markup and addresses brought
 * within limits; the records passed in stay unchanged. Pick::Tidy drives the work and calls
 * Element::Tidy for the elements it keeps. Markup goes through ScrubHTML, which writes tags back
 * with writeTag, and writeTag hands address attributes to ScrubURL. ScrubURL reads a query into a
 * map, masks values there, and has rebuild put them back into the original text.
 */
#include "desktop/internal/pagepick/pagepick.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>

#include "desktop/internal/pagepick/tokenizer.h"
#include "internal/base/html.h"
#include "internal/base/text.h"
#include "internal/prompt/blocks.h"

namespace varnel::desktop::pagepick {
namespace {

// Limit for coordinates and sizes; it also keeps sums such as x + width at 200000 or less when
// cropOf adds them up.
constexpr int64_t kFar = 100'000;
constexpr char kMasked[] = "\u2026";
constexpr char kCrossOrigin[] = "cross-origin";
constexpr char kNotRead[] = "content from another site: not read";

const char* const kTypedTags[] = {"input", "textarea", "select"};
// Elements without an end tag. ScrubHTML must not count them as opened, or its depth would stay
// raised and swallow what follows.
const char* const kVoidTags[] = {"area",  "base", "br",   "col",    "embed", "hr", "img",
                                 "input", "link", "meta", "source", "track", "wbr"};
const char* const kUrlAttrs[] = {"href", "src", "action", "formaction", "poster", "data", "cite"};

const RE2& secretAttrName() {
  static const RE2 re("(?i)(password|passwd|token|secret|key)");
  return re;
}
// The long words match anywhere in a name, the last two just as the whole name: sig is masked and
// sigma is not, while author is masked because it contains auth.
const RE2& secretParamName() {
  static const RE2 re("(?i)(password|passwd|token|secret|key|auth|session|jwt|signature)|^(?i:sig|code)$");
  return re;
}
bool secretParam(std::string_view name) { return RE2::PartialMatch(name, secretParamName()); }

template <size_t N>
bool among(const char* const (&list)[N], std::string_view s) {
  for (const char* x : list)
    if (s == x) return true;
  return false;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first attribute of that name (any case), trimmed and in lower case.
std::string attr(const std::vector<Attribute>& attrs, std::string_view name) {
  for (const Attribute& a : attrs)
    if (lowerAscii(a.name) == name) return lowerAscii(TrimSpace(a.value));
  return "";
}

bool editable(const std::vector<Attribute>& attrs) {
  // The attribute counts as set even with an empty value; the value false alone turns editing off.
  for (const Attribute& a : attrs)
    if (lowerAscii(a.name) == "contenteditable") return lowerAscii(TrimSpace(a.value)) != "false";
  return false;
}

std::string writeTag(const Token& t) {
  const bool password = t.name == "input" && attr(t.attrs, "type") == "password";
  std::string out = "<" + t.name;
  for (const Attribute& a : t.attrs) {
    const std::string name = lowerAscii(a.name);
    if (password && name != "type") continue;
    if (RE2::PartialMatch(name, secretAttrName())) continue;
    if (name == "value" && t.name == "input") continue;
    if (name == "selected" && t.name == "option") continue;
    const std::string value = among(kUrlAttrs, name) ? ScrubURL(a.value) : a.value;
    out += " " + name;
    // The value is escaped again because the tokenizer hands it over decoded; an empty one is
    // written as the bare name.
    if (!value.empty()) out += "=\"" + EscapeHTML(value) + "\"";
  }
  if (t.kind == TokenKind::kSelfClosingTag) out += "/";
  return out + ">";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a blank and %XX a byte; a broken escape fails.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table indexes between 0 and 15; the three bytes of the mask come out
  // as %E2%80%A6.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using Values = std::map<std::string, std::vector<std::string>>;

// The query read as key -> values; false when a piece did not decode (the
// pieces that did are kept).
bool parseQuery(std::string_view q, Values& out) {
  bool ok = true;
  for (size_t at = 0; at <= q.size();) {
    size_t amp = q.find('&', at);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view piece = q.substr(at, amp - at);
    at = amp + 1;
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    size_t eq = piece.find('=');
    auto key = queryUnescape(piece.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (!key || !value) {
      ok = false;
      continue;
    }
    out[*key].push_back(*value);
  }
  return ok;
}

// Works on the original text rather than printing the map, whose keys are sorted and decoded, so
// order, empty pieces and escapes such as %7e stay as they were. Pieces with a secret name are
// written anew from the map.
std::string rebuild(std::string_view q, const Values& values) {
  std::string out;
  for (size_t at = 0; at <= q.size();) {
    size_t amp = q.find('&', at);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view piece = q.substr(at, amp - at);
    if (at > 0) out += '&';
    at = amp + 1;
    auto key = queryUnescape(piece.substr(0, piece.find('=')));
    if (key && secretParam(*key)) {
      // Repeated names take the first value each time; ScrubURL leaves the mask as the single
      // value, so token=a&token=b has both masked.
      auto it = values.find(*key);
      out += queryEscape(*key) + "=" +
             queryEscape(it != values.end() && !it->second.empty() ? it->second.front() : std::string());
    } else {
      out.append(piece);
    }
  }
  return out;
}

Rect tidy(const Rect& r) {
  auto size = [](int64_t v) { return std::max<int64_t>(0, bound(v, -kFar, kFar)); };
  return Rect{bound(r.x, -kFar, kFar), bound(r.y, -kFar, kFar), size(r.width), size(r.height)};
}

}  // namespace

std::string Clip(std::string_view text, size_t n) {
  if (n >= text.size()) return std::string(text);
  // Steps back a byte at a time until the prefix is valid UTF-8. Text that already fits has been
  // returned above without this check.
  for (size_t k = n;; k--) {
    std::string_view p = text.substr(0, k);
    if (ValidUtf8(p)) return std::string(p);
  }
}

std::string one(std::string_view text, size_t n) {
  std::string out, word;
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text.substr(i));
    const std::string_view bytes = text.substr(i, r.width);
    i += r.width;
    if (IsBadByte(r)) continue;
    if (u_isUWhiteSpace(static_cast<UChar32>(r.value))) {
      if (!word.empty()) {
        // The blank is written before a following word, not after the one just finished, so the
        // joined text has none at its ends.
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
      continue;
    }
    word.append(bytes);
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return Clip(out, n);
}

// low must not exceed high, as std::clamp requires.
int64_t bound(int64_t v, int64_t low, int64_t high) { return std::clamp(v, low, high); }

bool editableRoot(std::string_view html) {
  Tokenizer z(html);
  std::optional<Token> t = z.Next();
  return t && (t->kind == TokenKind::kStartTag || t->kind == TokenKind::kSelfClosingTag) &&
         editable(t->attrs);
}

std::string ScrubHTML(std::string_view html) {
  Tokenizer z(html);
  std::string out;
  // Zero while output is being copied; otherwise the number of open elements in the dropped part,
  // its root included. For an editable div holding a b element it goes 1, 2, then back to 1 and 0
  // at the end tags.
  int depth = 0;
  while (std::optional<Token> t = z.Next()) {
    switch (t->kind) {
      case TokenKind::kText:
        if (depth == 0) out.append(t->raw);
        break;
      case TokenKind::kStartTag:
      case TokenKind::kSelfClosingTag: {
        const bool opens = t->kind == TokenKind::kStartTag && !among(kVoidTags, t->name);
        if (depth == 0) {
          out += writeTag(*t);
          if (opens && (t->name == "textarea" || t->name == "script" || editable(t->attrs))) depth = 1;
        } else if (opens) {
          depth++;
        }
        break;
      }
      case TokenKind::kEndTag:
        if (depth > 1) {
          depth--;
        } else {
          // Reached by ordinary end tags and by the one closing a dropped part, which is written
          // so that the root keeps its tag pair.
          depth = 0;
          out += "</" + t->name + ">";
        }
        break;
      case TokenKind::kComment:
      case TokenKind::kDoctype:
        break;
    }
  }
  return out;
}

std::string ScrubURL(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return std::string(address);
  boost::urls::url u(*parsed);
  bool changed = false;
  if (u.has_userinfo()) {
    u.remove_userinfo();
    changed = true;
  }
  if (u.has_query()) {
    const std::string raw(u.encoded_query());
    Values values;
    (void)parseQuery(raw, values);
    for (auto& [key, vals] : values) {
      if (secretParam(key)) {
        vals = {kMasked};
        changed = true;
      }
    }
    if (changed && !raw.empty()) u.set_encoded_query(rebuild(raw, values));
  }
  if (u.has_fragment()) {
    const std::string frag = u.fragment();
    // A fragment is read as parameters if it has an equals sign, so #top passes. One secret name
    // replaces the whole fragment: #access_token=abc&x=1 becomes the mask alone.
    if (!frag.empty() && frag.find('=') != std::string::npos) {
      Values values;
      if (parseQuery(frag, values)) {
        for (const auto& [key, vals] : values) {
          if (secretParam(key)) {
            u.set_fragment(kMasked);
            changed = true;
            break;
          }
        }
      }
    }
  }
  return changed ? std::string(u.buffer()) : std::string(address);
}

Element Element::Tidy() const {
  Element e;
  e.tag = lowerAscii(one(tag, 64));
  e.selector = one(selector, 600);
  e.path = one(path, 600);
  // Repair comes first so the tokenizer gets valid text, and the cut comes last so the 4000 bytes
  // are spent on what scrubbing leaves.
  e.html = Clip(ScrubHTML(ToValidUtf8(html)), 4000);
  e.text = one(text, 300);
  // Must follow the tag and html steps: the list is in lower case, and the scrubbed html still
  // carries contenteditable on its root.
  if (among(kTypedTags, e.tag) || editableRoot(e.html)) e.text.clear();
  e.styles = one(styles, 1200);
  e.component = one(component, 200);
  for (const std::string& o : owners) {
    if (e.owners.size() == 5) break;
    if (std::string t = one(o, 200); !t.empty()) e.owners.push_back(std::move(t));
  }
  e.rect = tidy(rect);
  if (source) {
    Source s{.file = one(source->file, 600),
             .line = std::max<int64_t>(0, source->line),
             .column = std::max<int64_t>(0, source->column)};
    if (!s.file.empty()) e.source = s;
  }
  // Other frame values are dropped, leaving the field empty. This runs after text is set, so the
  // note replaces whatever the page sent.
  if (frame == kCrossOrigin) {
    e.frame = kCrossOrigin;
    e.text = kNotRead;
  }
  return e;
}

Pick Pick::Tidy() const {
  Pick p;
  p.kind = kind == "markup" ? "markup" : "elements";
  // The outer call cuts again because masking can lengthen an address: the one-byte value in
  // token=1 becomes nine bytes.
  p.url = one(ScrubURL(one(url, 2048)), 2048);
  p.title = one(title, 600);
  p.viewport = Viewport{std::max<int64_t>(0, bound(viewport.width, 0, kFar)),
                        std::max<int64_t>(0, bound(viewport.height, 0, kFar))};
  std::string n(TrimSpace(prompt::clean(note)));
  size_t cut = 0, runes = 0;
  // Counts characters, not bytes, so 4000 two-byte characters keep 8000 bytes. A step of at least
  // 1 makes sure that the loop ends.
  while (cut < n.size() && runes < 4000) {
    cut += std::max<size_t>(1, DecodeRune(std::string_view(n).substr(cut)).width);
    runes++;
  }
  p.note = n.substr(0, cut);
  for (size_t i = 0; i < elements.size() && i < 10; i++) p.elements.push_back(elements[i].Tidy());
  for (size_t i = 0; i < marks.size() && i < 40; i++) {
    const Mark& m = marks[i];
    p.marks.push_back(Mark{m.kind == "arrow" ? "arrow" : "box", bound(m.x1, -kFar, kFar),
                           bound(m.y1, -kFar, kFar), bound(m.x2, -kFar, kFar), bound(m.y2, -kFar, kFar)});
  }
  // Copied as it is; RunPick empties it beforehand.
  p.screenshot = screenshot;
  return p;
}

}  // namespace varnel::desktop::pagepick
