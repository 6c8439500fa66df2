// What a page pick brings back, and the one place where everything that
// came from the page is cut, clamped and scrubbed before it leaves the
// core: one-line texts cut on character boundaries, numbers clamped, typed
// values, password inputs and secret-looking attributes and address
// parameters removed or masked, an element's HTML rebuilt from tokens
// without the contents of text areas, scripts and editable elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"

namespace varnel::desktop::pagepick {

struct Rect {
  int64_t x = 0, y = 0, width = 0, height = 0;
};
VARNEL_RECORD(Rect, FIELD(x), FIELD(y), FIELD(width), FIELD(height));

struct Mark {
  std::string kind;
  int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
VARNEL_RECORD(Mark, FIELD(kind), FIELD(x1), FIELD(y1), FIELD(x2), FIELD(y2));

struct Source {
  std::string file;
  int64_t line = 0, column = 0;
};
VARNEL_RECORD(Source, FIELD(file), FIELD(line), FIELD(column));

struct Viewport {
  int64_t width = 0, height = 0;
};
VARNEL_RECORD(Viewport, FIELD(width), FIELD(height));

struct Element {
  std::string selector;
  std::string path;
  std::string tag;
  std::string html;
  std::string text;
  Rect rect;
  std::string styles;
  std::string component;
  std::vector<std::string> owners;
  std::optional<Source> source;
  std::string frame;

  Element Tidy() const;
};
VARNEL_RECORD(Element, FIELD(selector), FIELD(path), FIELD(tag), FIELD(html), FIELD(text), FIELD(rect),
              FIELD(styles), FIELD(component), FIELD(owners), FIELD(source), FIELD_OMIT(frame));

struct Pick {
  std::string kind;
  std::string url;
  std::string title;
  Viewport viewport;
  std::string note;
  std::vector<Element> elements;
  std::vector<Mark> marks;
  std::string screenshot;

  Pick Tidy() const;
};
VARNEL_RECORD(Pick, FIELD(kind), FIELD(url), FIELD(title), FIELD(viewport), FIELD_OMIT(note), FIELD(elements),
              FIELD(marks), FIELD_OMIT(screenshot));

// At most n bytes, never splitting a character.
std::string Clip(std::string_view text, size_t n);
// One line (white space runs made one blank, ends trimmed, invalid UTF-8
// dropped) of at most n bytes.
std::string one(std::string_view text, size_t n);
int64_t bound(int64_t v, int64_t low, int64_t high);

std::string ScrubHTML(std::string_view html);
std::string ScrubURL(std::string_view address);
// Whether the HTML's first token is a tag that makes its content editable.
bool editableRoot(std::string_view html);

}  // namespace varnel::desktop::pagepick
