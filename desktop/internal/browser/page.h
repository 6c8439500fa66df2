// What the tools, the window's "go" route and remote viewers do to one tab:
// each a short, fixed sequence of DevTools commands sent through the
// browser's Shell. The operations check neither who controls the tab nor
// whether it belongs to the thread; their callers do that first. The one
// state they keep is the tab's seen record, which ties refs to the page
// they were read from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "desktop/internal/browser/browser.h"

namespace varnel::desktop::browser {

// A script's exception: its text is the page's own words, no prefix.
extern const Error kErrPageError;
// An error carrying the page's exception text, marked as kErrPageError.
Error PageError(std::string text);

inline constexpr size_t kOutlineLimit = 61440;
inline constexpr char kOutlineCut[] = "\u2026 (the page is longer; the rest is cut)\n";
inline constexpr char kValueCut[] = "\n\u2026 (the rest is cut)";

// One value of the accessibility tree.
struct AxValue {
  boost::json::value value;
  // Empty for an absent or null value; a string as it is; true or false; a
  // number in its shortest exact digits, in exponent form when the decimal
  // exponent is below -4 or 6 and above.
  std::string String() const;
};
VARNEL_RECORD(AxValue, FIELD(value));

struct AxNode {
  std::string nodeId;
  std::string parentId;
  std::vector<std::string> childIds;
  int64_t backendDOMNodeId = 0;
  bool ignored = false;
  AxValue role;
  AxValue name;
  AxValue value;
};
VARNEL_RECORD(AxNode, FIELD(nodeId), FIELD(parentId), FIELD(childIds), FIELD(backendDOMNodeId),
              FIELD(ignored), FIELD(role), FIELD(name), FIELD(value));

struct Placed {
  const AxNode* node;
  int depth;
};

// A number as the outline prints it ("1e+06", "0.0001", "1.5e-05").
std::string FormatNumber(double d);
// At most 300 code points ("…" after a cut), double-quoted with escapes.
std::string QuoteText(std::string_view text);
// The outline order on an explicit stack: roots in list order, then every
// node no root reached; a node `keep` refuses adds no depth.
std::vector<Placed> InOrder(const std::vector<AxNode>& nodes, const std::function<bool(const AxNode&)>& keep);
// The outline of a whole tree and the refs of the lines it wrote.
struct Outline {
  std::string text;
  std::set<int64_t> refs;
};
Outline Outlined(const std::vector<AxNode>& nodes);
// More than 61,440 bytes: the first 61,440 (a split character dropped) and
// the cut mark.
std::string CutValue(std::string text);

// The answers of "Page.getFrameTree" and "DOM.getBoxModel" as the page
// operations and the tools read them.
struct FrameAnswer {
  struct Frame {
    std::string url;
    std::string loaderId;
  };
  struct Tree {
    Frame frame;
  };
  Tree frameTree;
};
VARNEL_RECORD(FrameAnswer::Frame, FIELD(url), FIELD(loaderId));
VARNEL_RECORD(FrameAnswer::Tree, FIELD(frame));
VARNEL_RECORD(FrameAnswer, FIELD(frameTree));

struct BoxAnswer {
  struct Model {
    std::vector<double> content;
    std::vector<double> border;
  };
  Model model;
};
VARNEL_RECORD(BoxAnswer::Model, FIELD(content), FIELD(border));
VARNEL_RECORD(BoxAnswer, FIELD(model));

// A named key with its Windows virtual key code and the text it types
// (Enter's carriage return; the others none).
struct NamedKey {
  std::string_view name;
  int code;
  std::string_view text;
};
// The row of Enter, Tab, Escape, Backspace, Delete, the arrows, Home, End,
// PageUp or PageDown; null for any other name.
const NamedKey* NamedKeyOf(std::string_view name);

struct Point {
  double x = 0;
  double y = 0;
};

// One tab of one thread, made for each use.
class Page {
 public:
  Page(Browser& b, std::string thread, std::string id)
      : b_(b), thread_(std::move(thread)), id_(std::move(id)) {}

  // Sends one command; the result is decoded into `out` when given.
  Status Send(const Context& ctx, const std::string& method, const boost::json::object& params,
              RawJson* out = nullptr) const;
  template <typename T>
  Result<T> Ask(const Context& ctx, const std::string& method, const boost::json::object& params = {}) const {
    RawJson raw;
    TRY(Send(ctx, method, params, &raw));
    if (raw.empty()) return T{};
    return DecodeJson<T>(raw.text);
  }

  Result<std::string> Loader(const Context& ctx) const;
  Result<std::string> Snapshot(const Context& ctx) const;
  Result<int64_t> Element(const Context& ctx, std::string_view ref) const;
  Result<Point> Middle(const Context& ctx, std::string_view ref) const;
  Status Click(const Context& ctx, int count, double x, double y) const;
  Status TypeText(const Context& ctx, std::string_view ref, const std::string& text, bool replace,
                  bool submit) const;
  Status Press(const Context& ctx, std::string_view key) const;
  Status Navigate(const Context& ctx, const std::string& address) const;
  // The value as JSON text, or a kErrPageError error.
  Result<std::string> Evaluate(const Context& ctx, const std::string& expression) const;
  Status Wait(const Context& ctx, std::string_view text) const;
  Result<std::string> Picture(const Context& ctx) const;
  // Runs `check` at once, then after 200 ms doubling to 2 s, until it says
  // yes, fails or ctx ends.
  Status Poll(const Context& ctx, const std::function<Result<bool>(const Context&)>& check) const;

  Browser& browser() const { return b_; }
  const std::string& thread() const { return thread_; }
  const std::string& id() const { return id_; }

 private:
  Browser& b_;
  const std::string thread_;
  const std::string id_;
};

}  // namespace varnel::desktop::browser
