// The window system on Linux: a stand-in for AppKit, written from what the
// addon expects of it, with the controls and the record tests read through
// standin.h.

#include "macaddon/window_system.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "macaddon/standin/standin.h"

namespace varnel::macaddon {

// The fake AppKit objects. Their addresses are the pointers the addon sees.
struct View {
  // The associated list inside this state stays empty; StateOf fills it in its copy from
  // associations below.
  ViewState state;
  Window* window = nullptr;  // set on a window's content view only
  // Keys are compared by address, not by what they point to, so a caller must pass the same
  // pointer to find its value again.
  std::map<const void*, View*> associations;
};

// The links between windows and views are plain pointers. World owns both kinds of object, so
// neither has to free the other.
struct Window {
  View* content = nullptr;
  std::uint64_t style_mask = 0;
  Point mouse;
  std::int64_t number = 0;
};

namespace {

constexpr const char* kAqua = "NSAppearanceNameAqua";
constexpr const char* kDarkAqua = "NSAppearanceNameDarkAqua";
constexpr int kDefaultMajor = 26;
constexpr int kFirstWindowNumber = 100;

// Everything below mu is read and written with mu held, either through Call or through Locked.
struct World {
  std::mutex mu;  // the addon calls in from node's threads, tests from the main one
  // Every object ever made, never freed: a closed window's address is not reused.
  std::deque<std::unique_ptr<View>> views;
  // Owns the windows, while the list of open ones below only points at them. Closing a window
  // therefore changes that list and nothing here.
  std::deque<std::unique_ptr<Window>> windows_made;
  // Lets FindView judge an address by comparison alone, without reading the memory behind it.
  std::set<const void*> known_views;
  std::vector<Window*> windows;  // the open ones, in AppKit's order
  // Reset leaves this running, so numbers do not repeat: after windows 100 and 101 and a reset,
  // the next one is 102.
  std::int64_t next_number = kFirstWindowNumber;
  std::uint64_t pressed_buttons = 0;
  std::map<std::string, std::string> defaults;
  int major = kDefaultMajor;
  int minor = 0;
  bool glass_class = true;
  double uptime = 0;
  // -1 means disarmed, 0 means the next Call raises, and a positive number is how many calls still
  // pass before that.
  int fail_after = -1;
  std::vector<Action> actions;
  std::uint64_t pool_pushes = 0;
  std::uint64_t pool_pops = 0;
};

World& world() {
  static World* w = new World;  // outlives every module that might call in at exit
  return *w;
}

// Taken by every call AppKit would answer; raises when the armed call comes.
class Call {
 public:
  // The lock is held until the caller's Call goes out of scope. The mutex is not recursive, so a
  // function holding one must not call another window-system function or control, which would
  // deadlock.
  Call() : lock_(world().mu) {
    World& w = world();
    if (w.fail_after == 0) {
      // Disarmed before the throw, so one arming raises once and the addon's cleanup calls
      // succeed. With FailCall(2) the counter goes 2, 1, 0 and the third call raises. The lock is
      // already a complete member, so it is released as the exception leaves.
      w.fail_after = -1;
      throw StandinException{};
    }
    if (w.fail_after > 0) --w.fail_after;
  }

 private:
  std::lock_guard<std::mutex> lock_;
};

// Expects the caller to hold the lock, as NewView and Detach do too.
void Record(Action action) { world().actions.push_back(std::move(action)); }

View* NewView(Rect frame) {
  World& w = world();
  auto view = std::make_unique<View>();
  view->state.frame = frame;
  // The pointer is taken before the move into the deque. Moving the unique_ptr does not move the
  // view, so the address stays good.
  View* out = view.get();
  w.views.push_back(std::move(view));
  w.known_views.insert(out);
  return out;
}

// Clears both sides of the link, so a child's superview and its parent's subviews agree. A view
// without a parent is left as it is.
void Detach(View* child) {
  View* parent = child->state.superview;
  if (parent == nullptr) return;
  auto& list = parent->state.subviews;
  list.erase(std::remove(list.begin(), list.end(), child), list.end());
  child->state.superview = nullptr;
}

}  // namespace

AutoreleasePool::AutoreleasePool() : pool_(nullptr) {
  // A plain lock instead of a Call, here and in the destructor: pools do not use up an armed
  // failure, and the destructor must not throw, as that would end the process.
  std::lock_guard<std::mutex> lock(world().mu);
  ++world().pool_pushes;
}

AutoreleasePool::~AutoreleasePool() {
  std::lock_guard<std::mutex> lock(world().mu);
  ++world().pool_pops;
}

bool CatchingExceptions(const std::function<bool()>& body) {
  try {
    return body();
  } catch (const StandinException&) {
    return false;
  }
}

// AppKit's main thread is the process's first thread.
bool OnMainThread() { return gettid() == getpid(); }

bool SystemAtLeast(int major, int minor) {
  Call call;
  World& w = world();
  // The minor number counts only when the majors are equal. With the default 26.0, asking for 15.4
  // is true and asking for 26.1 is false.
  return w.major > major || (w.major == major && w.minor >= minor);
}

bool HasGlassClass() {
  Call call;
  return world().glass_class;
}

std::vector<Window*> Windows() {
  Call call;
  // Answers a copy, so the caller can walk it while windows are opened or closed.
  return world().windows;
}

View* ContentView(Window* window) {
  Call call;
  return window->content;
}

Window* WindowOf(View* view) {
  Call call;
  // Climbs from the view itself to the content view, the one that carries a window pointer. A
  // detached view ends at null, while a view in a closed window still finds it, because closing
  // keeps that pointer.
  for (View* v = view; v != nullptr; v = v->state.superview) {
    if (v->window != nullptr) return v->window;
  }
  return nullptr;
}

std::vector<View*> Subviews(View* view) {
  Call call;
  return view->state.subviews;
}

Rect Bounds(View* view) {
  Call call;
  // Bounds are in the view's own coordinates, so the frame's position is dropped: a frame of 10,
  // 20, 300, 200 gives 0, 0, 300, 200.
  return Rect{0, 0, view->state.frame.width, view->state.frame.height};
}

std::uint64_t StyleMask(Window* window) {
  Call call;
  return window->style_mask;
}

View* Associated(View* view, const void* key) {
  Call call;
  auto it = view->associations.find(key);
  return it == view->associations.end() ? nullptr : it->second;
}

void Associate(View* view, const void* key, View* value) {
  Call call;
  // Null removes the entry rather than storing a null, so StateOf never lists an empty
  // association. Both cases are recorded as "associate".
  if (value == nullptr) {
    view->associations.erase(key);
  } else {
    view->associations[key] = value;
  }
  Record({.op = "associate", .view = view});
}

View* MakeGlassView(Rect frame) {
  Call call;
  // The new view has no superview until AddSubviewBelowAll places it.
  View* glass = NewView(frame);
  glass->state.glass = true;
  Record({.op = "makeGlass", .view = glass});
  return glass;
}

void SetAutoresizingMask(View* view, std::uint64_t mask) {
  Call call;
  view->state.autoresizing_mask = mask;
  Record({.op = "setAutoresizingMask", .view = view});
}

void SetAccessibilityElement(View* view, bool element) {
  Call call;
  view->state.accessibility_element = element;
  Record({.op = "setAccessibilityElement", .view = view});
}

void AddSubviewBelowAll(View* parent, View* child) {
  Call call;
  // Detaching first makes this a move, also within the same parent: adding c to a, b, c gives c,
  // a, b and not a second c.
  Detach(child);
  parent->state.subviews.insert(parent->state.subviews.begin(), child);
  child->state.superview = parent;
  Record({.op = "addSubviewBelowAll", .view = child});
}

void SetFrame(View* view, Rect frame) {
  Call call;
  view->state.frame = frame;
  Record({.op = "setFrame", .view = view});
}

void SetCornerRadius(View* view, double radius) {
  Call call;
  view->state.corner_radius = radius;
  Record({.op = "setCornerRadius", .view = view});
}

void SetAppearance(View* view, Appearance appearance) {
  Call call;
  view->state.appearance = appearance == Appearance::kDarkAqua ? kDarkAqua : kAqua;
  Record({.op = "setAppearance", .view = view});
}

void RemoveFromSuperview(View* view) {
  Call call;
  Detach(view);
  // Recorded even when the view had no superview, so the record shows the call and not whether it
  // changed anything.
  Record({.op = "removeFromSuperview", .view = view});
}

std::uint64_t PressedMouseButtons() {
  Call call;
  return world().pressed_buttons;
}

Point MouseLocation(Window* window) {
  Call call;
  return window->mouse;
}

std::int64_t WindowNumber(Window* window) {
  Call call;
  return window->number;
}

double Uptime() {
  Call call;
  return world().uptime;
}

void PerformWindowDrag(Window* window, const MouseEvent& event) {
  Call call;
  // Nothing moves; the drag is just noted with a copy of the event. The view stays null, as it
  // does for the two window actions below.
  Record({.op = "performWindowDrag", .window = window, .event = event});
}

std::optional<std::string> DefaultsString(const char* key) {
  Call call;
  auto it = world().defaults.find(key);
  if (it == world().defaults.end()) return std::nullopt;
  return it->second;
}

void PerformMiniaturize(Window* window) {
  Call call;
  Record({.op = "performMiniaturize", .window = window});
}

void PerformZoom(Window* window) {
  Call call;
  Record({.op = "performZoom", .window = window});
}

namespace standin {
namespace {

// The controls take the lock without arming the failing call.
std::unique_lock<std::mutex> Locked() { return std::unique_lock<std::mutex>(world().mu); }

}  // namespace

// The views, the windows made, the known addresses and the next window number are left alone,
// which keeps old handles valid and new numbers distinct.
void Reset() {
  auto lock = Locked();
  World& w = world();
  w.windows.clear();
  w.pressed_buttons = 0;
  w.defaults.clear();
  w.major = kDefaultMajor;
  w.minor = 0;
  w.glass_class = true;
  w.uptime = 0;
  w.fail_after = -1;
  w.actions.clear();
  w.pool_pushes = 0;
  w.pool_pops = 0;
}

View* OpenWindow(double width, double height) {
  auto lock = Locked();
  World& w = world();
  auto window = std::make_unique<Window>();
  window->number = w.next_number++;
  window->content = NewView(Rect{0, 0, width, height});
  // The content view and the window point at each other before the window is moved into its owner,
  // and the move leaves its address unchanged.
  window->content->window = window.get();
  w.windows.push_back(window.get());
  View* content = window->content;
  w.windows_made.push_back(std::move(window));
  return content;
}

void CloseWindow(View* content) {
  auto lock = Locked();
  auto& list = world().windows;
  // Nothing is removed for a window already closed or for a plain view, whose window is null,
  // since the list holds no nulls.
  list.erase(std::remove(list.begin(), list.end(), content->window), list.end());
}

View* AddView(View* parent, Place place) {
  auto lock = Locked();
  // The child covers its parent from the parent's own origin. No action is recorded, which keeps a
  // test's setup out of the record of the addon's calls.
  View* child = NewView(Rect{0, 0, parent->state.frame.width, parent->state.frame.height});
  auto& list = parent->state.subviews;
  list.insert(place == Place::kAtBottom ? list.begin() : list.end(), child);
  child->state.superview = parent;
  return child;
}

View* FindView(const void* address) {
  auto lock = Locked();
  auto& known = world().known_views;
  return known.count(address) != 0 ? static_cast<View*>(const_cast<void*>(address)) : nullptr;
}

void SetContentSize(View* content, double width, double height) {
  auto lock = Locked();
  content->state.frame.width = width;
  content->state.frame.height = height;
}

void SetStyleMask(View* content, std::uint64_t mask) {
  auto lock = Locked();
  // A view that is not a content view is ignored here, and likewise in SetMouseLocation.
  if (content->window != nullptr) content->window->style_mask = mask;
}

void SetMouseLocation(View* content, Point location) {
  auto lock = Locked();
  if (content->window != nullptr) content->window->mouse = location;
}

std::int64_t WindowNumberOf(View* content) {
  auto lock = Locked();
  return content->window != nullptr ? content->window->number : 0;
}

View* ContentOf(Window* window) {
  auto lock = Locked();
  return window->content;
}

void SetPressedMouseButtons(std::uint64_t buttons) {
  auto lock = Locked();
  world().pressed_buttons = buttons;
}

void SetDefault(const std::string& key, std::optional<std::string> value) {
  auto lock = Locked();
  if (value) {
    world().defaults[key] = *value;
  } else {
    world().defaults.erase(key);
  }
}

void SetSystemVersion(int major, int minor) {
  auto lock = Locked();
  world().major = major;
  world().minor = minor;
}

void SetGlassClass(bool present) {
  auto lock = Locked();
  world().glass_class = present;
}

void SetUptime(double seconds) {
  auto lock = Locked();
  world().uptime = seconds;
}

void FailCall(int skip) {
  auto lock = Locked();
  // Any negative skip is stored as -1, the one disarmed value, so -5 and -1 act alike.
  world().fail_after = skip < 0 ? -1 : skip;
}

ViewState StateOf(View* view) {
  auto lock = Locked();
  ViewState state = view->state;
  // Added to the copy, so repeated calls do not pile up entries. The order follows the key
  // addresses, not the order in which they were associated.
  for (const auto& [key, value] : view->associations) state.associated.push_back(value);
  return state;
}

std::vector<Action> Actions() {
  auto lock = Locked();
  return world().actions;
}

std::uint64_t PoolPushes() {
  auto lock = Locked();
  return world().pool_pushes;
}

std::uint64_t PoolPops() {
  auto lock = Locked();
  return world().pool_pops;
}

}  // namespace standin
}  // namespace varnel::macaddon
