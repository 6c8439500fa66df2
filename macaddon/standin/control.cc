// varnel_mac_standin: a test-only Node-API module that drives the AppKit
// stand-in the addon runs against on Linux, so the addon's own exports stay
// exactly its five. Windows are named by their content views' handles, the
// same 8-byte Buffers the addon takes.

#include <node_api.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "macaddon/standin/standin.h"

namespace varnel::macaddon::standin {
namespace {

// The callbacks below read at most three arguments, as setContentSize and setMouseLocation do. An
// index given to one of Call's readers must stay under this bound: they check it against count_,
// which is the number the caller passed and can be larger than the array.
constexpr std::size_t kMaxArgs = 4;

// A call's arguments; a failed read has thrown a JavaScript error and
// leaves ok false.
class Call {
 public:
  Call(napi_env env, napi_callback_info info) : env_(env) {
    // The count goes in as the capacity of values_ and comes back as the number of arguments
    // actually passed. Slots without an argument are filled with undefined.
    count_ = kMaxArgs;
    ok_ = napi_get_cb_info(env, info, &count_, values_, nullptr, nullptr) == napi_ok;
  }

  bool ok() const { return ok_; }
  std::size_t Count() const { return count_; }

  // Answers 0 when the argument is missing or not a number. Nothing is converted, so the string
  // "5" fails too. After an earlier failure the argument is not looked at, and the first error
  // stays the one thrown.
  double Number(std::size_t i) {
    double out = 0;
    if (ok_ && (i >= count_ || napi_get_value_double(env_, values_[i], &out) != napi_ok)) {
      Fail("expected a number");
    }
    return out;
  }

  // Takes a real boolean only: 0, 1 and undefined throw rather than being read as truthy or falsy.
  // The answer on failure is false.
  bool Bool(std::size_t i) {
    bool out = false;
    if (ok_ && (i >= count_ || napi_get_value_bool(env_, values_[i], &out) != napi_ok)) {
      Fail("expected a boolean");
    }
    return out;
  }

  // A string, or nothing for undefined.
  std::optional<std::string> String(std::size_t i) {
    if (!ok_) return std::nullopt;
    napi_valuetype type = napi_undefined;
    // A missing argument counts as undefined here, so this reader leaves ok true where Number and
    // Bool would throw. Other types, null among them, fall through and fail below.
    if (i >= count_ || napi_typeof(env_, values_[i], &type) != napi_ok || type == napi_undefined) {
      return std::nullopt;
    }
    // The string is read in two passes. With no buffer, the first call only reports the length in
    // UTF-8 bytes, without the terminator, so "é" gives 2.
    std::size_t length = 0;
    if (napi_get_value_string_utf8(env_, values_[i], nullptr, 0, &length) != napi_ok) {
      Fail("expected a string");
      return std::nullopt;
    }
    std::string out(length, '\0');
    // Node-API counts the terminating NUL in the buffer size. For "abc" the string holds 3 bytes
    // and 4 are offered; the NUL lands on the terminator std::string already keeps there.
    napi_get_value_string_utf8(env_, values_[i], out.data(), length + 1, &length);
    return out;
  }

  // Turns a Buffer made by HandleOf back into the view. The bytes come from JavaScript, so the
  // address is looked up with FindView and is not dereferenced before it is found.
  View* Handle(std::size_t i) {
    void* data = nullptr;
    std::size_t length = 0;
    bool is_buffer = false;
    if (ok_ && i < count_ && napi_is_buffer(env_, values_[i], &is_buffer) == napi_ok && is_buffer &&
        napi_get_buffer_info(env_, values_[i], &data, &length) == napi_ok && length == sizeof(void*)) {
      void* address = nullptr;
      // Copied rather than cast, because a Buffer's data need not be aligned for a pointer.
      std::memcpy(&address, data, sizeof address);
      if (View* view = FindView(address)) return view;
    }
    // Each way to fail ends here: a missing argument, a non-Buffer, a wrong length or an unknown
    // address. If an earlier read already failed, Fail throws nothing more.
    Fail("expected the handle of a stand-in view");
    return nullptr;
  }

 private:
  // Throws for the first failure only, since a second throw would meet an exception that is
  // already pending.
  void Fail(const char* message) {
    if (ok_) napi_throw_type_error(env_, nullptr, message);
    ok_ = false;
  }

  napi_env env_;
  std::size_t count_ = 0;
  napi_value values_[kMaxArgs] = {};
  bool ok_ = false;
};

// This and the next helpers ignore the status of their Node-API call. Should it fail, out is still
// nullptr, which node treats as undefined when a callback returns it.
napi_value Undefined(napi_env env) {
  napi_value out = nullptr;
  napi_get_undefined(env, &out);
  return out;
}

napi_value Null(napi_env env) {
  napi_value out = nullptr;
  napi_get_null(env, &out);
  return out;
}

// A double holds integers exactly up to 2^53, which bounds the masks, counters and window numbers
// sent through here.
napi_value Number(napi_env env, double value) {
  napi_value out = nullptr;
  napi_create_double(env, value, &out);
  return out;
}

napi_value Bool(napi_env env, bool value) {
  napi_value out = nullptr;
  napi_get_boolean(env, value, &out);
  return out;
}

napi_value Str(napi_env env, const std::string& value) {
  napi_value out = nullptr;
  napi_create_string_utf8(env, value.data(), value.size(), &out);
  return out;
}

// The Buffer holds the bytes of the pointer itself, not of the object it points to. They are
// copied, so the garbage collector can free the Buffer without touching the view.
napi_value HandleOf(napi_env env, const void* pointer) {
  if (pointer == nullptr) return Null(env);
  napi_value out = nullptr;
  napi_create_buffer_copy(env, sizeof pointer, &pointer, nullptr, &out);
  return out;
}

// Keeps the order of the vector; for subviews that is bottom first, because index 0 is where a
// view placed below all others goes.
napi_value Handles(napi_env env, const std::vector<View*>& views) {
  napi_value out = nullptr;
  napi_create_array_with_length(env, views.size(), &out);
  for (std::size_t i = 0; i < views.size(); ++i) napi_set_element(env, out, i, HandleOf(env, views[i]));
  return out;
}

napi_value Object(napi_env env) {
  napi_value out = nullptr;
  napi_create_object(env, &out);
  return out;
}

void Set(napi_env env, napi_value object, const char* name, napi_value value) {
  napi_set_named_property(env, object, name, value);
}

napi_value RectObject(napi_env env, Rect r) {
  napi_value out = Object(env);
  Set(env, out, "x", Number(env, r.x));
  Set(env, out, "y", Number(env, r.y));
  Set(env, out, "width", Number(env, r.width));
  Set(env, out, "height", Number(env, r.height));
  return out;
}

// Handles obtained before a reset still name their views afterwards, since Reset keeps the set
// FindView searches.
napi_value ResetJs(napi_env env, napi_callback_info) {
  Reset();
  return Undefined(env);
}

napi_value OpenWindowJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  double width = c.Number(0);
  double height = c.Number(1);
  // The pattern of all the argument-taking callbacks: a JavaScript exception is pending, so the
  // null result is ignored and the caller sees the throw.
  if (!c.ok()) return nullptr;
  return HandleOf(env, OpenWindow(width, height));
}

napi_value CloseWindowJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  View* content = c.Handle(0);
  if (!c.ok()) return nullptr;
  CloseWindow(content);
  return Undefined(env);
}

napi_value AddViewJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  View* parent = c.Handle(0);
  // The flag may be left out, which puts the view on top. Passing undefined explicitly makes the
  // count 2, and Bool then throws.
  bool at_bottom = c.Count() > 1 && c.Bool(1);
  if (!c.ok()) return nullptr;
  return HandleOf(env, AddView(parent, at_bottom ? Place::kAtBottom : Place::kOnTop));
}

napi_value SetContentSizeJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  View* content = c.Handle(0);
  double width = c.Number(1);
  double height = c.Number(2);
  if (!c.ok()) return nullptr;
  SetContentSize(content, width, height);
  return Undefined(env);
}

napi_value SetStyleMaskJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  View* content = c.Handle(0);
  double mask = c.Number(1);
  if (!c.ok()) return nullptr;
  // The cast drops any fraction, so 3.7 becomes 3. The number must be non-negative and fit 64
  // bits, as C++ does not define the conversion otherwise.
  SetStyleMask(content, static_cast<std::uint64_t>(mask));
  return Undefined(env);
}

napi_value SetMouseLocationJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  View* content = c.Handle(0);
  double x = c.Number(1);
  double y = c.Number(2);
  if (!c.ok()) return nullptr;
  SetMouseLocation(content, Point{x, y});
  return Undefined(env);
}

napi_value WindowNumberJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  View* content = c.Handle(0);
  if (!c.ok()) return nullptr;
  // The answer is 0 for a view that is not a window's content view.
  return Number(env, static_cast<double>(WindowNumberOf(content)));
}

napi_value SetPressedMouseButtonsJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  double buttons = c.Number(0);
  if (!c.ok()) return nullptr;
  SetPressedMouseButtons(static_cast<std::uint64_t>(buttons));
  return Undefined(env);
}

napi_value SetDefaultJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  std::optional<std::string> key = c.String(0);
  std::optional<std::string> value = c.String(1);
  // An undefined value is passed on and clears the key, while an undefined key returns here with
  // the defaults untouched.
  if (!c.ok() || !key) return nullptr;
  SetDefault(*key, value);
  return Undefined(env);
}

napi_value SetSystemVersionJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  double major = c.Number(0);
  double minor = c.Number(1);
  if (!c.ok()) return nullptr;
  SetSystemVersion(static_cast<int>(major), static_cast<int>(minor));
  return Undefined(env);
}

napi_value SetGlassClassJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  bool present = c.Bool(0);
  if (!c.ok()) return nullptr;
  SetGlassClass(present);
  return Undefined(env);
}

napi_value SetUptimeJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  double seconds = c.Number(0);
  if (!c.ok()) return nullptr;
  SetUptime(seconds);
  return Undefined(env);
}

napi_value FailCallJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  double skip = c.Number(0);
  if (!c.ok()) return nullptr;
  // failCall(0) makes the very next window-system call raise, and failCall(2) lets two through and
  // raises on the third. The cast truncates toward zero, so it takes -1 or lower to disarm.
  FailCall(static_cast<int>(skip));
  return Undefined(env);
}

napi_value ViewJs(napi_env env, napi_callback_info info) {
  Call c(env, info);
  View* view = c.Handle(0);
  if (!c.ok()) return nullptr;
  ViewState s = StateOf(view);
  napi_value out = Object(env);
  Set(env, out, "glass", Bool(env, s.glass));
  Set(env, out, "frame", RectObject(env, s.frame));
  Set(env, out, "cornerRadius", Number(env, s.corner_radius));
  // The stored name is empty until the addon sets an appearance, and null lets a test tell that
  // state from either named one.
  Set(env, out, "appearance", s.appearance.empty() ? Null(env) : Str(env, s.appearance));
  Set(env, out, "autoresizingMask", Number(env, static_cast<double>(s.autoresizing_mask)));
  Set(env, out, "accessibilityElement", Bool(env, s.accessibility_element));
  Set(env, out, "superview", HandleOf(env, s.superview));
  Set(env, out, "subviews", Handles(env, s.subviews));
  Set(env, out, "associated", Handles(env, s.associated));
  return out;
}

// Reading the record does not empty it. A test that wants only the actions of one step calls reset
// first or compares lengths.
napi_value ActionsJs(napi_env env, napi_callback_info) {
  std::vector<Action> actions = Actions();
  napi_value out = nullptr;
  napi_create_array_with_length(env, actions.size(), &out);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Action& a = actions[i];
    napi_value item = Object(env);
    Set(env, item, "op", Str(env, a.op));
    Set(env, item, "view", HandleOf(env, a.view));
    // The event is filled in for drags alone; on other actions the property is absent, so
    // JavaScript reads undefined.
    if (a.op == "performWindowDrag") {
      const MouseEvent& e = a.event;
      napi_value event = Object(env);
      Set(env, event, "type", Number(env, static_cast<double>(e.type)));
      Set(env, event, "x", Number(env, e.location.x));
      Set(env, event, "y", Number(env, e.location.y));
      Set(env, event, "modifierFlags", Number(env, static_cast<double>(e.modifier_flags)));
      Set(env, event, "timestamp", Number(env, e.timestamp));
      Set(env, event, "windowNumber", Number(env, static_cast<double>(e.window_number)));
      // A raw context pointer would mean nothing to a test, so just its presence is reported.
      Set(env, event, "context", e.context == nullptr ? Null(env) : Str(env, "set"));
      Set(env, event, "eventNumber", Number(env, static_cast<double>(e.event_number)));
      Set(env, event, "clickCount", Number(env, static_cast<double>(e.click_count)));
      Set(env, event, "pressure", Number(env, e.pressure));
      Set(env, item, "event", event);
    }
    // Windows are named by their content views here as well. ContentOf takes the lock itself,
    // which works because Actions has already released it, and a closed window can still be asked
    // because it is never freed.
    Set(env, item, "window", a.window != nullptr ? HandleOf(env, ContentOf(a.window)) : Null(env));
    napi_set_element(env, out, i, item);
  }
  return out;
}

// Both counts run from the last reset. They are equal once each pool opened since then has been
// closed, provided none was open across the reset.
napi_value PoolsJs(napi_env env, napi_callback_info) {
  napi_value out = Object(env);
  Set(env, out, "pushes", Number(env, static_cast<double>(PoolPushes())));
  Set(env, out, "pops", Number(env, static_cast<double>(PoolPops())));
  return out;
}

// Each descriptor fills just the UTF-8 name, the method and the attributes. With napi_enumerable
// alone the exports can be listed but not overwritten or deleted.
napi_value Register(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"reset", nullptr, ResetJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"openWindow", nullptr, OpenWindowJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"closeWindow", nullptr, CloseWindowJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addView", nullptr, AddViewJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setContentSize", nullptr, SetContentSizeJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setStyleMask", nullptr, SetStyleMaskJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setMouseLocation", nullptr, SetMouseLocationJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"windowNumber", nullptr, WindowNumberJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setPressedMouseButtons", nullptr, SetPressedMouseButtonsJs, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"setDefault", nullptr, SetDefaultJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setSystemVersion", nullptr, SetSystemVersionJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setGlassClass", nullptr, SetGlassClassJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setUptime", nullptr, SetUptimeJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"failCall", nullptr, FailCallJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"view", nullptr, ViewJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"actions", nullptr, ActionsJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"pools", nullptr, PoolsJs, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  if (napi_define_properties(env, exports, std::size(properties), properties) != napi_ok) return nullptr;
  return exports;
}

}  // namespace
}  // namespace varnel::macaddon::standin

extern "C" {
// Node looks these two functions up by name, so they need C linkage and must be exported. This one
// reports the Node-API version the module was compiled for.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return varnel::macaddon::standin::Register(env, exports);
}
}
