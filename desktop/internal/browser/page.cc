/*
 * Turns one action on a tab into DevTools commands and turns the answers into text, numbers or
 * errors. A snapshot reads the accessibility tree, writes it as an indented outline and stores the
 * refs it printed together with the page's loader id. Actions that take a ref look it up in that
 * record, so a snapshot has to come first, and a new page load makes the old refs stale. Commands
 * go out through Send, mostly by way of Ask, which also decodes the answer. Waiting is done by
 * asking again at growing intervals until the context ends.
 */
#include "desktop/internal/browser/page.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace varnel::desktop::browser {

const Error kErrPageError = Error::Sentinel("browser: the script failed");

// The message stays exactly the page's words, and the cause is what lets a caller tell them from
// the browser's own messages.
Error PageError(std::string text) { return Error::WithCause(std::move(text), kErrPageError); }

namespace {
// The names here are repeated in kNoKey's message, so a new key belongs in both, and the array
// size changes with it. An empty text means that the key press sends no text.
constexpr std::array<NamedKey, 13> kNamedKeys = {{
    {"Enter", 13, "\r"},
    {"Tab", 9, ""},
    {"Escape", 27, ""},
    {"Backspace", 8, ""},
    {"Delete", 46, ""},
    {"ArrowLeft", 37, ""},
    {"ArrowUp", 38, ""},
    {"ArrowRight", 39, ""},
    {"ArrowDown", 40, ""},
    {"Home", 36, ""},
    {"End", 35, ""},
    {"PageUp", 33, ""},
    {"PageDown", 34, ""},
}};
}  // namespace

// Matches the exact spelling, so "enter" finds nothing. The pointer leads into a constant table
// and stays valid for the whole run.
const NamedKey* NamedKeyOf(std::string_view name) {
  for (const NamedKey& k : kNamedKeys)
    if (k.name == name) return &k;
  return nullptr;
}

namespace {

namespace json = boost::json;

// Counted in code points, not bytes.
constexpr size_t kQuoteLimit = 300;
// Deeper lines stay at 20 levels, which is 40 spaces, so deep nesting does not use up the
// outline's room.
constexpr int kMaxIndent = 20;
constexpr Duration kFirstPoll = milliseconds(200);
constexpr Duration kLongestPoll = seconds(2);
// The stop command is sent when the caller's own time is already over, so it needs a limit of its
// own.
constexpr Duration kTerminateLimit = seconds(1);

// One message for a malformed ref, an unknown one and one from an earlier page, since the remedy
// is the same for all three.
const Error kErrStaleRef =
    Error::Sentinel("browser: that ref is not from this page; take a new snapshot and use a ref from it");
const Error kErrNotShown = Error::Sentinel("browser: that element is not shown on the page");
constexpr char kNoKey[] =
    "browser: there is no key {}; give one character, or one of Enter, Tab, Escape, Backspace, Delete, Home, End, "
    "PageUp, PageDown, ArrowLeft, ArrowRight, ArrowUp, ArrowDown";

// Roles that say nothing by themselves. A missing role reads as an empty string and counts as one
// of them.
bool quiet(std::string_view role) {
  return role.empty() || role == "generic" || role == "none" || role == "InlineTextBox" ||
         role == "LineBreak";
}

// A quiet node is kept when it has a name: a generic called "Menu" gets a line, a nameless one
// does not. InlineTextBox is dropped even with a name.
bool shown(const AxNode& n) {
  if (n.ignored) return false;
  std::string role = n.role.String();
  if (role == "InlineTextBox") return false;
  return !quiet(role) || !n.name.String().empty();
}

struct TreeAnswer {
  std::vector<AxNode> nodes;
};
VARNEL_RECORD(TreeAnswer, FIELD(nodes));

// A failed load is not a failed command: the command succeeds and the reason stands in errorText.
struct NavigateAnswer {
  std::string errorText;
};
VARNEL_RECORD(NavigateAnswer, FIELD(errorText));

// The value stays raw JSON, so Evaluate can hand it on without decoding it. Whether
// exceptionDetails is present tells a script that threw from one that returned.
struct EvalAnswer {
  struct Object {
    RawJson value;
  };
  struct Exception {
    std::string description;
  };
  struct Details {
    std::string text;
    Exception exception;
  };
  Object result;
  std::optional<Details> exceptionDetails;
};
VARNEL_RECORD(EvalAnswer::Object, FIELD(value));
VARNEL_RECORD(EvalAnswer::Exception, FIELD(description));
VARNEL_RECORD(EvalAnswer::Details, FIELD(text), FIELD(exception));
VARNEL_RECORD(EvalAnswer, FIELD(result), FIELD(exceptionDetails));

struct ShotAnswer {
  std::string data;
};
VARNEL_RECORD(ShotAnswer, FIELD(data));

}  // namespace

// Takes the shortest digits that read back as the same number, in scientific form, and moves the
// point by hand. 123.5 arrives as "1.235e+02", so the digits are "1235" and the exponent is 2;
// three digits go before the point.
std::string FormatNumber(double d) {
  // Negative zero equals zero in a comparison, so only the sign bit can tell them apart.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view sci(buf, end - buf);  // "-1.2345e+06": shortest exact digits
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is read as part of
  // the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  std::string sign;
  if (mant.starts_with('-')) {
    sign = "-";
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // 100000 has exponent 5 and is written out, while 1000000 has 6 and becomes "1e+06". On the
  // small side 0.0001 is still written out, and 0.000015 becomes "1.5e-05".
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    std::string ex = std::to_string(exp < 0 ? -exp : exp);
    if (ex.size() < 2) ex = "0" + ex;
    return out + ex;
  }
  // For 0.0015 the digits are "15" and the exponent is -3, so two zeros follow the point.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t whole = static_cast<size_t>(exp) + 1;
  // For 1200 the digits are "12" but four places are needed, so two zeros are added.
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Integers go through double as well, so they print in the same form as other numbers, and beyond
// 2^53 they may be rounded. Arrays and objects fall through to JSON text.
std::string AxValue::String() const {
  switch (value.kind()) {
    case json::kind::null:
      return "";
    case json::kind::string:
      return std::string(value.get_string());
    case json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case json::kind::int64:
      return FormatNumber(static_cast<double>(value.get_int64()));
    case json::kind::uint64:
      return FormatNumber(static_cast<double>(value.get_uint64()));
    case json::kind::double_:
      return FormatNumber(value.get_double());
    default:
      return WriteJson(value);
  }
}

std::string QuoteText(std::string_view text) {
  size_t at = 0;
  size_t count = 0;
  // Moves ahead by whole characters, so the cut cannot split one. A text of exactly 300 ends with
  // nothing left over and gets no ellipsis.
  while (at < text.size() && count < kQuoteLimit) {
    at += DecodeRune(text.substr(at)).width;
    ++count;
  }
  if (at < text.size()) return Quote(std::string(text.substr(0, at)) + "\u2026");
  return Quote(text);
}

// The result points into `nodes`, and the index holds views of its id strings, so the caller must
// keep the vector alive and unchanged while it uses the result.
std::vector<Placed> InOrder(const std::vector<AxNode>& nodes,
                            const std::function<bool(const AxNode&)>& keep) {
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(nodes.size());
  // With duplicate ids the first node keeps the entry, because emplace does not overwrite.
  for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].nodeId, i);
  std::vector<char> visited(nodes.size(), 0);
  std::vector<Placed> out;
  std::vector<std::pair<size_t, int>> stack;
  auto walk = [&](size_t start) {
    stack.assign(1, {start, 0});
    while (!stack.empty()) {
      auto [i, depth] = stack.back();
      stack.pop_back();
      // A node listed under two parents, or one in a loop of children, is placed once; without
      // this check a loop would not end.
      if (visited[i]) continue;
      visited[i] = 1;
      // Children of a refused node take its depth, so a button inside a nameless generic at depth
      // 0 is itself at depth 0.
      int below = depth;
      if (keep(nodes[i])) {
        out.push_back({&nodes[i], depth});
        below = depth + 1;
      }
      const auto& kids = nodes[i].childIds;
      // Pushed last to first, so that the first child is popped first and comes out in page order.
      // A child id with no node in the list is passed over.
      for (auto k = kids.rbegin(); k != kids.rend(); ++k) {
        if (auto f = index.find(*k); f != index.end()) stack.emplace_back(f->second, below);
      }
    }
  };
  // A root is a node whose parent is not in the list, which covers a missing parent id as well as
  // an unknown one.
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!index.contains(nodes[i].parentId)) walk(i);
  // Picks up what no root leads to, such as two nodes that name each other as parent, or a node
  // its parent does not list. Nodes already placed are skipped at once.
  for (size_t i = 0; i < nodes.size(); ++i) walk(i);
  return out;
}

Outline Outlined(const std::vector<AxNode>& nodes) {
  Outline o;
  std::string line;
  for (const Placed& p : InOrder(nodes, shown)) {
    line.assign(static_cast<size_t>(std::min(p.depth, kMaxIndent)) * 2, ' ');
    line += "- ";
    line += p.node->role.String();
    if (std::string name = p.node->name.String(); !name.empty()) line += " " + QuoteText(name);
    if (std::string value = p.node->value.String(); !value.empty()) line += " value=" + QuoteText(value);
    if (p.node->backendDOMNodeId > 0) line += " [ref=e" + std::to_string(p.node->backendDOMNodeId) + "]";
    // Stops before the line that would go over the limit, and its ref is not recorded either, so
    // the refs match the lines that were written out. The cut mark comes on top of the limit.
    if (o.text.size() + line.size() > kOutlineLimit) {
      o.text += kOutlineCut;
      break;
    }
    o.text += line;
    o.text += '\n';
    if (p.node->backendDOMNodeId > 0) o.refs.insert(p.node->backendDOMNodeId);
  }
  return o;
}

std::string CutValue(std::string text) {
  if (text.size() <= kOutlineLimit) return text;
  return DropBadUtf8(std::string_view(text).substr(0, kOutlineLimit)) + kValueCut;
}

Status Page::Send(const Context& ctx, const std::string& method, const json::object& params,
                  RawJson* out) const {
  return b_.shell().CDP(ctx, id_, method, RawJson{WriteJson(params)}, out);
}

// A new document gets a new loader id, so comparing two of them shows whether the page was
// replaced in between.
Result<std::string> Page::Loader(const Context& ctx) const {
  FrameAnswer a = TRY(Ask<FrameAnswer>(ctx, "Page.getFrameTree"));
  return a.frameTree.frame.loaderId;
}

Result<std::string> Page::Snapshot(const Context& ctx) const {
  // Read before the tree on purpose. If the page changes between the two commands, the new refs
  // are stored with the old id and later refused; the other way round, old refs would pass as
  // belonging to the new page.
  std::string loader = TRY(Loader(ctx));
  TreeAnswer tree = TRY(Ask<TreeAnswer>(ctx, "Accessibility.getFullAXTree"));
  Outline o = Outlined(tree.nodes);
  // Reached only when both commands worked, so a failed snapshot leaves the earlier record in
  // place.
  b_.setSeen(thread_, id_, std::move(loader), std::move(o.refs));
  return std::move(o.text);
}

// Turns "e12" into the DOM node id 12 after checking it against the last snapshot. An empty ref
// fails the first test.
Result<int64_t> Page::Element(const Context& ctx, std::string_view ref) const {
  if (!ref.starts_with('e')) return Fail(kErrStaleRef);
  std::string_view digits = ref.substr(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The number must use up the whole rest, so "e12x" is refused, as are "e" alone and a number too
  // large for 64 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return Fail(kErrStaleRef);
  auto [loader, ids] = b_.seenIn(thread_, id_);
  // Looked up locally first, so an unknown ref costs no command. Only then is the page asked
  // whether it is still the one that was read.
  if (!ids.contains(id)) return Fail(kErrStaleRef);
  std::string now = TRY(Loader(ctx));
  if (now != loader) return Fail(kErrStaleRef);
  return id;
}

Result<Point> Page::Middle(const Context& ctx, std::string_view ref) const {
  int64_t node = TRY(Element(ctx, ref));
  // Scrolling comes before measuring, because the box is given relative to the visible part and
  // moves with the scroll.
  TRY(Send(ctx, "DOM.scrollIntoViewIfNeeded", {{"backendNodeId", node}}));
  BoxAnswer box = TRY(Ask<BoxAnswer>(ctx, "DOM.getBoxModel", {{"backendNodeId", node}}));
  const auto& q = box.model.content;
  if (q.size() != 8) return Fail(kErrNotShown);
  // The quad holds four corners as x, y pairs, and the middle is their average: corners 10,20
  // 110,20 110,60 10,60 give 60,40. An average also holds for a rotated or slanted box.
  return Point{(q[0] + q[2] + q[4] + q[6]) / 4, (q[1] + q[3] + q[5] + q[7]) / 4};
}

// Moves the pointer there first, as a real mouse would. clickCount rises with each press, which is
// how the page recognises a double click: a count of 2 sends press 1, release 1, press 2, release
// 2.
Status Page::Click(const Context& ctx, int count, double x, double y) const {
  TRY(Send(ctx, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
  for (int i = 1; i <= count; ++i) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      TRY(Send(ctx, "Input.dispatchMouseEvent",
               {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", i}}));
    }
  }
  return OkStatus();
}

Status Page::TypeText(const Context& ctx, std::string_view ref, const std::string& text, bool replace,
                      bool submit) const {
  int64_t node = TRY(Element(ctx, ref));
  TRY(Send(ctx, "DOM.scrollIntoViewIfNeeded", {{"backendNodeId", node}}));
  TRY(Send(ctx, "DOM.focus", {{"backendNodeId", node}}));
  // Selects what the field holds through an editing command attached to a key event, so that the
  // inserted text takes its place.
  if (replace) {
    for (const char* type : {"keyDown", "keyUp"}) {
      TRY(Send(ctx, "Input.dispatchKeyEvent", {{"type", type}, {"commands", json::array{"selectAll"}}}));
    }
  }
  // With replace, an empty text is still sent, so the selection is replaced by nothing and the
  // field is cleared. Without replace there is nothing to insert.
  if (!text.empty() || replace) TRY(Send(ctx, "Input.insertText", {{"text", text}}));
  if (submit) TRY(Press(ctx, "Enter"));
  return OkStatus();
}

Status Page::Press(const Context& ctx, std::string_view key) const {
  const NamedKey* named = NamedKeyOf(key);
  // True for exactly one well-formed character, whatever its length in bytes: "é" passes with two
  // bytes, while "ab" and a stray byte do not. The empty check comes first, so nothing is decoded
  // from an empty key.
  const bool one = !key.empty() && DecodeRune(key).width == key.size() && !IsBadByte(DecodeRune(key));
  if (!named && !one) return Fail(Error(fmt::format(kNoKey, QuoteText(key))));
  json::object down{{"type", "keyDown"}, {"key", key}};
  json::object up{{"type", "keyUp"}, {"key", key}};
  if (named) {
    for (json::object* o : {&down, &up}) {
      (*o)["code"] = named->name;
      (*o)["windowsVirtualKeyCode"] = named->code;
    }
    // Text goes with the key down event alone, so a character is typed once.
    if (!named->text.empty()) down["text"] = named->text;
  } else {
    down["text"] = key;
  }
  TRY(Send(ctx, "Input.dispatchKeyEvent", down));
  return Send(ctx, "Input.dispatchKeyEvent", up);
}

Status Page::Navigate(const Context& ctx, const std::string& address) const {
  NavigateAnswer a = TRY(Ask<NavigateAnswer>(ctx, "Page.navigate", {{"url", address}}));
  if (!a.errorText.empty()) return Failf("browser: {} did not load: {}", address, a.errorText);
  return OkStatus();
}

Result<std::string> Page::Evaluate(const Context& ctx, const std::string& expression) const {
  // A promise is waited for, and its result is the value; returnByValue asks for the value itself
  // instead of a handle to an object in the page.
  auto a = Ask<EvalAnswer>(
      ctx, "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}});
  if (!a) {
    // Other failures leave the script alone. The stop command's own outcome is ignored, because
    // the first error is the one to report.
    if (ctx.Done()) {
      // The script may still run: stop it, on a context of its own.
      ScopedContext stop(WithTimeout(WithoutCancel(ctx), kTerminateLimit));
      (void)Send(stop, "Runtime.terminateExecution", {});
    }
    return Fail(a.error());
  }
  if (a->exceptionDetails) {
    std::string text = a->exceptionDetails->exception.description;
    // Some thrown values come without a description, and then the general text is used.
    if (text.empty()) text = a->exceptionDetails->text;
    return Fail(PageError(CutValue(std::move(text))));
  }
  // A script that yields undefined has no value field in its answer, which is different from the
  // JSON value null.
  if (a->result.value.empty()) return std::string("undefined");
  return CutValue(std::move(a->result.value.text));
}

// The pauses are 200, 400, 800 and 1600 ms, then 2 s each time. An error from the check ends the
// wait at once and is not retried.
Status Page::Poll(const Context& ctx, const std::function<Result<bool>(const Context&)>& check) const {
  Duration interval = kFirstPoll;
  for (;;) {
    if (TRY(check(ctx))) return OkStatus();
    if (!b_.clock().Sleep(ctx, interval)) return ctx.Err();
    interval = std::min(interval * 2, kLongestPoll);
  }
}

// Looks in the names and values of the accessibility tree, one node at a time, so a phrase split
// over two nodes is not found. It skips ignored nodes but does not apply the outline's filter, so
// text can match that the outline would leave out.
Status Page::Wait(const Context& ctx, std::string_view text) const {
  return Poll(ctx, [&](const Context& c) -> Result<bool> {
    TreeAnswer tree = TRY(Ask<TreeAnswer>(c, "Accessibility.getFullAXTree"));
    for (const AxNode& n : tree.nodes) {
      if (n.ignored) continue;
      if (n.name.String().find(text) != std::string::npos ||
          n.value.String().find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

// The screenshot arrives as base64 and is returned as the JPEG's raw bytes.
Result<std::string> Page::Picture(const Context& ctx) const {
  ShotAnswer a = TRY(Ask<ShotAnswer>(ctx, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 70}}));
  return Base64Decode(a.data);
}

}  // namespace varnel::desktop::browser
