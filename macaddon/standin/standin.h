#pragma once
// The AppKit stand-in on Linux: fake windows and views whose pointers are
// real addresses of live objects, and a record of what the addon did to
// them. The addon reaches it through window_system.h; tests drive it through
// the control module (control.cc), both linked to this one shared library so
// they see the same windows.
//
// A closed window leaves the window list, but no window or view is ever
// freed, so a stale handle never names a newer view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "macaddon/window_system.h"

namespace varnel::macaddon {

// What the stand-in raises where AppKit would raise an NSException.
struct StandinException {};

// One call that changed something, in the order made.
struct Action {
  std::string op;  // "makeGlass", "setFrame", "performWindowDrag", ...
  View* view = nullptr;
  Window* window = nullptr;
  MouseEvent event;  // for "performWindowDrag"
};

struct ViewState {
  bool glass = false;
  Rect frame;
  double corner_radius = 0;
  std::string appearance;  // "", "NSAppearanceNameAqua" or "NSAppearanceNameDarkAqua"
  std::uint64_t autoresizing_mask = 0;
  bool accessibility_element = true;
  View* superview = nullptr;
  std::vector<View*> subviews;
  std::vector<View*> associated;  // the associated objects, any key
};

namespace standin {

// Forgets the windows, the record and every setting (the objects stay).
void Reset();
// A new window at the end of the list, its content view sized width by
// height; windows are named by their content views from here on.
View* OpenWindow(double width, double height);
void CloseWindow(View* content);
enum class Place { kOnTop, kAtBottom };
// A plain view added to parent's subviews.
View* AddView(View* parent, Place place);
// The view an address names, if the stand-in ever made it.
View* FindView(const void* address);

void SetContentSize(View* content, double width, double height);
void SetStyleMask(View* content, std::uint64_t mask);
void SetMouseLocation(View* content, Point location);
std::int64_t WindowNumberOf(View* content);
// The content view that names a window in the record.
View* ContentOf(Window* window);
void SetPressedMouseButtons(std::uint64_t buttons);
void SetDefault(const std::string& key, std::optional<std::string> value);
void SetSystemVersion(int major, int minor);
void SetGlassClass(bool present);
void SetUptime(double seconds);
// The call after skip more window-system calls raises; a negative skip
// disarms.
void FailCall(int skip);

ViewState StateOf(View* view);
std::vector<Action> Actions();
std::uint64_t PoolPushes();
std::uint64_t PoolPops();

}  // namespace standin
}  // namespace varnel::macaddon
