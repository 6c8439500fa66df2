#pragma once
// The few AppKit and object-runtime calls the window addon makes, behind plain
// C++. On macOS they are AppKit itself (window_system_mac.mm); on Linux a
// stand-in library (standin/) takes AppKit's place so the addon's rules can be
// run under node here.
//
// Windows and views are opaque: a pointer is only ever handed back to these
// calls or compared. Every call but OnMainThread, SystemAtLeast and
// HasGlassClass belongs on the main thread, and the objects it answers live
// as long as the innermost AutoreleasePool does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnel::macaddon {

struct Window;  // an NSWindow
struct View;    // an NSView

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct Point {
  double x = 0;
  double y = 0;
};

enum class Appearance { kAqua, kDarkAqua };

// What NSEvent's mouseEventWithType:... is made from.
struct MouseEvent {
  std::uint64_t type = 0;
  Point location;
  std::uint64_t modifier_flags = 0;
  double timestamp = 0;
  std::int64_t window_number = 0;
  const void* context = nullptr;
  std::int64_t event_number = 0;
  std::int64_t click_count = 0;
  float pressure = 0;
};

// Holds an autorelease pool for its scope.
class AutoreleasePool {
 public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  void* pool_;
};

// Runs body and answers what it answers, or false when the window system
// raised an exception inside it (NSException on macOS).
bool CatchingExceptions(const std::function<bool()>& body);

bool OnMainThread();
// Whether the running system is at least major.minor.
bool SystemAtLeast(int major, int minor);
// Whether the class NSGlassEffectView is found by name at run time.
bool HasGlassClass();

// The application's windows, in AppKit's order.
std::vector<Window*> Windows();
View* ContentView(Window* window);
Window* WindowOf(View* view);
std::vector<View*> Subviews(View* view);
Rect Bounds(View* view);
std::uint64_t StyleMask(Window* window);

// The object associated with view under key, or null.
View* Associated(View* view, const void* key);
// Associates value (null clears) with view under key, retained, non-atomic.
void Associate(View* view, const void* key, View* value);

// A new NSGlassEffectView, alive until the innermost pool drains unless
// something retains it.
View* MakeGlassView(Rect frame);
void SetAutoresizingMask(View* view, std::uint64_t mask);
void SetAccessibilityElement(View* view, bool element);
// addSubview:positioned:NSWindowBelow relativeTo:nil.
void AddSubviewBelowAll(View* parent, View* child);
void SetFrame(View* view, Rect frame);
void SetCornerRadius(View* view, double radius);
void SetAppearance(View* view, Appearance appearance);
void RemoveFromSuperview(View* view);

// NSEvent's pressedMouseButtons.
std::uint64_t PressedMouseButtons();
// The mouse location outside the event stream, in the window's coordinates.
Point MouseLocation(Window* window);
std::int64_t WindowNumber(Window* window);
// The system's uptime in seconds.
double Uptime();
void PerformWindowDrag(Window* window, const MouseEvent& event);

// The standard user defaults' string for key, if any.
std::optional<std::string> DefaultsString(const char* key);
void PerformMiniaturize(Window* window);
void PerformZoom(Window* window);

}  // namespace varnel::macaddon
