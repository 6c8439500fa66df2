/*
 * Parses TOML text in one forward pass by recursive descent. parseTOML hands the text to a Reader,
 * whose run loop takes one header or key line at a time, while nested values recurse through
 * value, array and inlineTable. The reading methods advance one shared cursor, pos_. A fault
 * throws TomlError with the cursor's position, which parseTOML catches and turns into a line
 * number for its error result.
 */
#include "internal/mcp/toml.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace varnel::mcp {

namespace {

// The first fault ends the reading; `at` is where the reader stood.
struct TomlError {
  size_t at;
  const char* message;
};

constexpr const char* kNotClosedHeader = "a table header is not closed";
constexpr const char* kTableAndValue = "a name is used as a table and as a value";
constexpr const char* kExpectedEquals = "expected = after a key";
constexpr const char* kExpectedKey = "expected a key";
constexpr const char* kAfterValue = "unexpected text after a value";
constexpr const char* kMissingValue = "a value is missing";
constexpr const char* kOpenString = "a string is not closed";
constexpr const char* kNoEscape = "a string has an escape that does not exist";
constexpr const char* kBadCode = "a character code in a string is not valid";
constexpr const char* kOpenArray = "an array is not closed";
constexpr const char* kOpenInline = "an inline table is not closed";
constexpr const char* kTooDeep = "values are nested too deeply";

bool bareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Holds only a view, so the text must outlive the Reader. Good for one run, as pos_ is not set
// back.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  TomlTable run() {
    TomlTable root;
    TomlTable detached;  // where the lines under an array-of-tables header go
    // The table that key lines fill. The pointer stays valid because std::map does not move its
    // nodes and a key line replaces only entries inside this table.
    TomlTable* current = &root;
    while (true) {
      skipBlank();
      if (eof()) break;
      // Tested before the single bracket, which would match the first character of [[ as well.
      if (s_.compare(pos_, 2, "[[") == 0) {
        pos_ += 2;
        (void)key();  // the name of an array of tables is dropped with it
        skipSpaces();
        if (s_.compare(pos_, 2, "]]") != 0) fail(kNotClosedHeader);
        pos_ += 2;
        endOfLine();
        // Lines read into detached are still checked for errors, but run returns only root, so
        // their values go nowhere.
        detached.clear();
        current = &detached;
      } else if (peek() == '[') {
        ++pos_;
        std::vector<std::string> parts = key();
        skipSpaces();
        if (peek() != ']') fail(kNotClosedHeader);
        ++pos_;
        endOfLine();
        current = &walk(root, parts, parts.size());
      } else {
        keyValue(*current);
        endOfLine();
      }
    }
    return root;
  }

  size_t pos() const { return pos_; }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  // Gives a zero character past the end, so callers can compare without a bounds check of their
  // own.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  [[noreturn]] void fail(const char* message) const { throw TomlError{pos_, message}; }

  void skipSpaces() {
    while (!eof() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skipComment() {
    while (!eof() && s_[pos_] != '\n') ++pos_;
  }
  // Spaces, line breaks and comments.
  void skipBlank() {
    while (!eof()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skipComment();
      } else {
        break;
      }
    }
  }

  void endOfLine() {
    skipSpaces();
    if (peek() == '#') skipComment();
    if (peek() == '\r') ++pos_;
    if (!eof() && s_[pos_] != '\n') fail(kAfterValue);
  }

  // Walks `parts[0..n)` from `t`, making missing tables.
  TomlTable& walk(TomlTable& t, const std::vector<std::string>& parts, size_t n) {
    TomlTable* cur = &t;
    for (size_t i = 0; i < n; ++i) {
      // An existing table is reused, so a repeated header adds to it. Only a new entry is turned
      // into a table; one that holds another kind of value is refused.
      auto [it, made] = cur->try_emplace(parts[i]);
      if (made) it->second.kind = TomlValue::Kind::kTable;
      if (!it->second.isTable()) fail(kTableAndValue);
      cur = &it->second.table;
    }
    return *cur;
  }

  void keyValue(TomlTable& into, int depth = 0) {
    std::vector<std::string> parts = key();
    skipSpaces();
    if (peek() != '=') fail(kExpectedEquals);
    ++pos_;
    skipSpaces();
    TomlValue v = value(depth);
    // All parts but the last name tables: a.b.c = "deep" walks a, then b, and stores c. key
    // returns at least one part or throws, so the subtraction cannot wrap. The assignment replaces
    // an earlier value of the same name.
    TomlTable& t = walk(into, parts, parts.size() - 1);
    t[parts.back()] = std::move(v);
  }

  std::vector<std::string> key() {
    std::vector<std::string> parts;
    while (true) {
      skipSpaces();
      char c = peek();
      if (c == '"') {
        ++pos_;
        parts.push_back(basicString());
      } else if (c == '\'') {
        ++pos_;
        parts.push_back(literalString());
      } else if (!eof() && bareKeyChar(c)) {
        size_t start = pos_;
        while (!eof() && bareKeyChar(s_[pos_])) ++pos_;
        parts.emplace_back(s_.substr(start, pos_ - start));
      } else {
        fail(kExpectedKey);
      }
      skipSpaces();
      if (peek() != '.') return parts;
      ++pos_;
    }
  }

  TomlValue value(int depth) {
    TomlValue v;
    // Three quotes are tested before one, or """ would read as an empty string with stray text
    // after it.
    if (s_.compare(pos_, 3, R"(""")") == 0) {
      pos_ += 3;
      v.kind = TomlValue::Kind::kText;
      v.text = multiline('"');
    } else if (peek() == '"') {
      ++pos_;
      v.kind = TomlValue::Kind::kText;
      v.text = basicString();
    } else if (s_.compare(pos_, 3, "'''") == 0) {
      pos_ += 3;
      v.kind = TomlValue::Kind::kText;
      v.text = multiline('\'');
    } else if (peek() == '\'') {
      ++pos_;
      v.kind = TomlValue::Kind::kText;
      v.text = literalString();
    } else if (peek() == '[') {
      // depth is 0 at the top level, so 128 brackets in a row pass and the 129th fails. This
      // bounds the recursion, and so the stack, whatever the input.
      if (depth >= kTomlMaxDepth) fail(kTooDeep);
      ++pos_;
      v.kind = TomlValue::Kind::kList;
      array(v.list, depth + 1);
    } else if (peek() == '{') {
      if (depth >= kTomlMaxDepth) fail(kTooDeep);
      ++pos_;
      v.kind = TomlValue::Kind::kTable;
      inlineTable(v.table, depth + 1);
    } else {
      // A bare token ends at a blank, a comma, a closing bracket or brace, or #. The date
      // 1979-05-27 07:32:00 therefore stops after the day, and endOfLine refuses the rest.
      size_t start = pos_;
      while (!eof() && std::string_view(" \t\r\n,]}#").find(s_[pos_]) == std::string_view::npos) ++pos_;
      if (pos_ == start) fail(kMissingValue);
      std::string_view tok = s_.substr(start, pos_ - start);
      if (tok == "true" || tok == "false") {
        v.kind = TomlValue::Kind::kBool;
        v.boolean = tok == "true";
      } else {
        v.kind = TomlValue::Kind::kOther;
        v.text = std::string(tok);
      }
    }
    return v;
  }

  void array(std::vector<TomlValue>& out, int depth) {
    // Each round looks for the closing bracket first, which accepts an empty array and a trailing
    // comma. A comma with no value before it reaches value and fails there as missing.
    while (true) {
      skipBlank();
      if (peek() == ']') {
        ++pos_;
        return;
      }
      out.push_back(value(depth));
      skipBlank();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') fail(kOpenArray);
      ++pos_;
      return;
    }
  }

  void inlineTable(TomlTable& out, int depth) {
    while (true) {
      skipBlank();
      if (peek() == '}') {
        ++pos_;
        return;
      }
      // Dotted keys build their subtables inside out. The blank skipping around this call lets
      // line breaks and comments stand between the entries.
      keyValue(out, depth);
      skipBlank();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != '}') fail(kOpenInline);
      ++pos_;
      return;
    }
  }

  // After the opening quote, up to and past the closing one.
  std::string basicString() {
    std::string out;
    while (true) {
      if (eof() || s_[pos_] == '\n') fail(kOpenString);
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        escape(out);
      } else {
        out += c;
      }
    }
  }

  std::string literalString() {
    size_t start = pos_;
    while (!eof() && s_[pos_] != '\'' && s_[pos_] != '\n') ++pos_;
    if (eof() || s_[pos_] == '\n') fail(kOpenString);
    std::string out(s_.substr(start, pos_ - start));
    ++pos_;
    return out;
  }

  // After a backslash.
  void escape(std::string& out) {
    if (eof()) fail(kOpenString);
    char c = s_[pos_++];
    switch (c) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
      case 'U': {
        size_t n = c == 'u' ? 4 : 8;
        // Too few characters left means the text ended inside the string, so that is the error
        // given. The check also keeps the digit loop within the text.
        if (s_.size() - pos_ < n) fail(kOpenString);
        uint32_t code = 0;
        for (size_t i = 0; i < n; ++i) {
          char h = s_[pos_ + i];
          uint32_t d;
          if (h >= '0' && h <= '9') {
            d = static_cast<uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            d = static_cast<uint32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            d = static_cast<uint32_t>(h - 'A' + 10);
          } else {
            fail(kBadCode);
          }
          if (code > 0x10FFFF) fail(kBadCode);  // keeps eight digits from overflowing
          code = code * 16 + d;
        }
        // Surrogate halves are not characters by themselves and code points end at 0x10FFFF, so
        // neither reaches AppendRune.
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) fail(kBadCode);
        pos_ += n;
        AppendRune(out, static_cast<char32_t>(code));
        return;
      }
      default:
        --pos_;
        fail(kNoEscape);
    }
  }

  // After the opening three quotes of kind `q`.
  std::string multiline(char q) {
    if (s_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
    } else if (peek() == '\n') {
      ++pos_;
    }
    std::string out;
    while (true) {
      if (eof()) fail(kOpenString);
      char c = s_[pos_];
      if (c == q && peek(1) == q && peek(2) == q) {
        // One or two quotes may stand right before the closing three. For x followed by five
        // quotes run reaches 5, two quotes join the text and the result is x"".
        size_t run = 3;
        while (run < 5 && peek(run) == q) ++run;
        out.append(run - 3, q);
        pos_ += run;
        return out;
      }
      ++pos_;
      if (q == '"' && c == '\\') {
        char n = peek();
        // A backslash before white space drops that whole stretch, line breaks included, so the
        // next word follows directly. Single-quoted text keeps its backslashes.
        if (n == ' ' || n == '\t' || n == '\r' || n == '\n') {
          while (!eof() && std::string_view(" \t\r\n").find(s_[pos_]) != std::string_view::npos) ++pos_;
        } else {
          escape(out);
        }
        continue;
      }
      out += c;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<TomlTable> parseTOML(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Reader r(text);
  try {
    return r.run();
  } catch (const TomlError& e) {
    size_t at = std::min(e.at, text.size());
    size_t line = 1;
    for (size_t i = 0; i < at; ++i) line += text[i] == '\n' ? 1 : 0;
    return Failf("line {}: {}", line, e.message);
  }
}

}  // namespace varnel::mcp
