// varnel_mac: the shell's window addon. It gives the shell's window the
// system glass material, a native window drag and the title bar's
// double-click action, over Node-API version 8. It keeps no state of its own
// beyond the glass view associated with a window's content view.
//
// A handle is an 8-byte Buffer holding a view pointer as the shell's window
// gives it. The pointer is never followed: it is only compared with the
// content views of the live windows and their direct children, so a stale or
// foreign pointer names nothing.

#include <node_api.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macaddon/window_system.h"

namespace varnel::macaddon {
namespace {

// The address of this static is the association's key.
const char kGlass = 0;

constexpr std::size_t kHandleSize = 8;
constexpr std::uint64_t kAutoresizeWidthAndHeight = 2 | 16;  // NSViewWidthSizable | NSViewHeightSizable
constexpr std::uint64_t kStyleMaskFullScreen = 1ull << 14;   // NSWindowStyleMaskFullScreen
constexpr double kCornerRadius = 16;
constexpr std::uint64_t kLeftMouseButton = 1;  // bit 0 of pressedMouseButtons
constexpr std::uint64_t kLeftMouseDown = 1;    // NSEventTypeLeftMouseDown
constexpr int kGlassMajor = 26;
constexpr int kGlassMinor = 0;
constexpr const char* kDoubleClickKey = "AppleActionOnDoubleClick";
constexpr std::string_view kDoubleClickMinimize = "Minimize";
constexpr std::string_view kDoubleClickNone = "None";

constexpr std::size_t kMaxArgs = 3;

struct Args {
  std::size_t count = 0;
  napi_value values[kMaxArgs] = {};
};

Args ArgsOf(napi_env env, napi_callback_info info) {
  Args args;
  args.count = kMaxArgs;
  if (napi_get_cb_info(env, info, &args.count, args.values, nullptr, nullptr) != napi_ok) args.count = 0;
  return args;
}

napi_value Answer(napi_env env, bool value) {
  napi_value result = nullptr;
  if (napi_get_boolean(env, value, &result) != napi_ok) return nullptr;
  return result;
}

// The content view a handle names, or null: on the main thread only, for an
// 8-byte Buffer whose pointer is a live window's content view or one of its
// direct subviews.
View* ViewFrom(napi_env env, napi_value value) {
  if (!OnMainThread()) return nullptr;
  bool is_buffer = false;
  if (napi_is_buffer(env, value, &is_buffer) != napi_ok || !is_buffer) return nullptr;
  void* data = nullptr;
  std::size_t length = 0;
  if (napi_get_buffer_info(env, value, &data, &length) != napi_ok || length != kHandleSize) return nullptr;
  std::uintptr_t pointer = 0;
  static_assert(sizeof pointer == kHandleSize);
  std::memcpy(&pointer, data, kHandleSize);
  for (Window* window : Windows()) {
    View* content = ContentView(window);
    if (content == nullptr) continue;
    if (reinterpret_cast<std::uintptr_t>(content) == pointer) return content;
    for (View* child : Subviews(content)) {
      if (reinterpret_cast<std::uintptr_t>(child) == pointer) return content;
    }
  }
  return nullptr;
}

// The content view of a call that takes only a handle, or null when the call
// has another number of arguments.
View* ViewOfOnlyArgument(napi_env env, const Args& args) {
  if (args.count != 1) return nullptr;
  return ViewFrom(env, args.values[0]);
}

bool GlassUsable() { return SystemAtLeast(kGlassMajor, kGlassMinor) && HasGlassClass(); }

bool InFullScreen(Window* window) { return (StyleMask(window) & kStyleMaskFullScreen) != 0; }

napi_value Supported(napi_env env, napi_callback_info) { return Answer(env, GlassUsable()); }

napi_value SetGlass(napi_env env, napi_callback_info info) {
  AutoreleasePool pool;
  Args args = ArgsOf(env, info);
  bool done = CatchingExceptions([&] {
    View* content = args.count == 2 ? ViewFrom(env, args.values[0]) : nullptr;
    if (!GlassUsable() || content == nullptr) return false;
    bool dark = false;
    if (napi_get_value_bool(env, args.values[1], &dark) != napi_ok) return false;

    View* glass = Associated(content, &kGlass);
    if (glass == nullptr) {
      glass = MakeGlassView(Bounds(content));
      SetAutoresizingMask(glass, kAutoresizeWidthAndHeight);
      SetAccessibilityElement(glass, false);
      Associate(content, &kGlass, glass);
    }
    std::vector<View*> subviews = Subviews(content);
    if (subviews.empty() || subviews.front() != glass) AddSubviewBelowAll(content, glass);
    SetFrame(glass, Bounds(content));
    Window* window = WindowOf(content);
    SetCornerRadius(glass, window != nullptr && InFullScreen(window) ? 0 : kCornerRadius);
    SetAppearance(glass, dark ? Appearance::kDarkAqua : Appearance::kAqua);
    return true;
  });
  return Answer(env, done);
}

napi_value ClearGlass(napi_env env, napi_callback_info info) {
  AutoreleasePool pool;
  View* content = ViewOfOnlyArgument(env, ArgsOf(env, info));
  if (content == nullptr) return Answer(env, false);
  if (View* glass = Associated(content, &kGlass)) RemoveFromSuperview(glass);
  Associate(content, &kGlass, nullptr);
  return Answer(env, true);
}

napi_value Drag(napi_env env, napi_callback_info info) {
  AutoreleasePool pool;
  Args args = ArgsOf(env, info);
  bool done = CatchingExceptions([&] {
    View* content = ViewOfOnlyArgument(env, args);
    Window* window = content != nullptr ? WindowOf(content) : nullptr;
    if (window == nullptr || (PressedMouseButtons() & kLeftMouseButton) == 0 || InFullScreen(window)) {
      return false;
    }
    MouseEvent event{
        .type = kLeftMouseDown,
        .location = MouseLocation(window),
        .modifier_flags = 0,
        .timestamp = Uptime(),
        .window_number = WindowNumber(window),
        .context = nullptr,
        .event_number = 0,
        .click_count = 1,
        .pressure = 1.0f,
    };
    PerformWindowDrag(window, event);
    return true;
  });
  return Answer(env, done);
}

napi_value Zoom(napi_env env, napi_callback_info info) {
  AutoreleasePool pool;
  View* content = ViewOfOnlyArgument(env, ArgsOf(env, info));
  Window* window = content != nullptr ? WindowOf(content) : nullptr;
  if (window == nullptr || InFullScreen(window)) return Answer(env, false);
  std::optional<std::string> action = DefaultsString(kDoubleClickKey);
  if (action == kDoubleClickMinimize) {
    PerformMiniaturize(window);
  } else if (action != kDoubleClickNone) {
    PerformZoom(window);
  }
  return Answer(env, true);
}

napi_value Register(napi_env env, napi_value exports) {
  // Enumerable alone: the shell can neither replace nor delete an export.
  const napi_property_descriptor properties[] = {
      {"supported", nullptr, Supported, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setGlass", nullptr, SetGlass, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"clearGlass", nullptr, ClearGlass, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"drag", nullptr, Drag, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"zoom", nullptr, Zoom, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  if (napi_define_properties(env, exports, std::size(properties), properties) != napi_ok) return nullptr;
  return exports;
}

}  // namespace
}  // namespace varnel::macaddon

// Written out rather than through NAPI_MODULE so that older node headers,
// whose macro lacks the version symbol, build the same module.
extern "C" {
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return varnel::macaddon::Register(env, exports);
}
}
