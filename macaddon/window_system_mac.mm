// The window system on macOS: AppKit and the object runtime, under ARC.
// Built only on macOS; on Linux the stand-in in standin/ takes its place.

#include "macaddon/window_system.h"

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <objc/runtime.h>
#include <pthread.h>

// The pool calls that @autoreleasepool compiles to; the pool here spans a
// C++ scope, which @autoreleasepool cannot.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* pool);

// NSGlassEffectView (macOS 26) is looked up by name, so the addon builds
// with older SDKs; these are the members of it that are used.
@protocol VarnelGlassEffectView
@property CGFloat cornerRadius;
@end

namespace varnel::macaddon {
namespace {

NSString* const kGlassClassName = @"NSGlassEffectView";

NSView* AsView(View* view) { return (__bridge NSView*)static_cast<void*>(view); }
NSWindow* AsWindow(Window* window) { return (__bridge NSWindow*)static_cast<void*>(window); }
View* FromView(NSView* view) { return static_cast<View*>((__bridge void*)view); }
Window* FromWindow(NSWindow* window) { return static_cast<Window*>((__bridge void*)window); }

NSRect ToNSRect(Rect r) { return NSMakeRect(r.x, r.y, r.width, r.height); }

}  // namespace

AutoreleasePool::AutoreleasePool() : pool_(objc_autoreleasePoolPush()) {}
AutoreleasePool::~AutoreleasePool() { objc_autoreleasePoolPop(pool_); }

bool CatchingExceptions(const std::function<bool()>& body) {
  @try {
    return body();
  } @catch (NSException* exception) {
    (void)exception;
    return false;
  }
}

bool OnMainThread() { return pthread_main_np() != 0; }

bool SystemAtLeast(int major, int minor) {
  NSOperatingSystemVersion version = {major, minor, 0};
  return [[NSProcessInfo processInfo] isOperatingSystemAtLeastVersion:version];
}

bool HasGlassClass() { return NSClassFromString(kGlassClassName) != nil; }

std::vector<Window*> Windows() {
  std::vector<Window*> out;
  for (NSWindow* window in [NSApp windows]) out.push_back(FromWindow(window));
  return out;
}

View* ContentView(Window* window) { return FromView([AsWindow(window) contentView]); }

Window* WindowOf(View* view) { return FromWindow([AsView(view) window]); }

std::vector<View*> Subviews(View* view) {
  std::vector<View*> out;
  for (NSView* child in [AsView(view) subviews]) out.push_back(FromView(child));
  return out;
}

Rect Bounds(View* view) {
  NSRect b = [AsView(view) bounds];
  return Rect{b.origin.x, b.origin.y, b.size.width, b.size.height};
}

std::uint64_t StyleMask(Window* window) { return [AsWindow(window) styleMask]; }

View* Associated(View* view, const void* key) {
  return FromView(objc_getAssociatedObject(AsView(view), key));
}

void Associate(View* view, const void* key, View* value) {
  objc_setAssociatedObject(AsView(view), key, value != nullptr ? AsView(value) : nil,
                           OBJC_ASSOCIATION_RETAIN_NONATOMIC);
}

View* MakeGlassView(Rect frame) {
  Class glass_class = NSClassFromString(kGlassClassName);
  // Autoreleased, so it lives until the caller's pool drains or something
  // retains it.
  NSView* __autoreleasing glass = [[glass_class alloc] initWithFrame:ToNSRect(frame)];
  return FromView(glass);
}

void SetAutoresizingMask(View* view, std::uint64_t mask) {
  [AsView(view) setAutoresizingMask:static_cast<NSAutoresizingMaskOptions>(mask)];
}

void SetAccessibilityElement(View* view, bool element) { [AsView(view) setAccessibilityElement:element]; }

void AddSubviewBelowAll(View* parent, View* child) {
  [AsView(parent) addSubview:AsView(child) positioned:NSWindowBelow relativeTo:nil];
}

void SetFrame(View* view, Rect frame) { [AsView(view) setFrame:ToNSRect(frame)]; }

void SetCornerRadius(View* view, double radius) {
  [(id<VarnelGlassEffectView>)AsView(view) setCornerRadius:radius];
}

void SetAppearance(View* view, Appearance appearance) {
  NSAppearanceName name = appearance == Appearance::kDarkAqua ? NSAppearanceNameDarkAqua : NSAppearanceNameAqua;
  [AsView(view) setAppearance:[NSAppearance appearanceNamed:name]];
}

void RemoveFromSuperview(View* view) { [AsView(view) removeFromSuperview]; }

std::uint64_t PressedMouseButtons() { return [NSEvent pressedMouseButtons]; }

Point MouseLocation(Window* window) {
  NSPoint p = [AsWindow(window) mouseLocationOutsideOfEventStream];
  return Point{p.x, p.y};
}

std::int64_t WindowNumber(Window* window) { return [AsWindow(window) windowNumber]; }

double Uptime() { return [[NSProcessInfo processInfo] systemUptime]; }

void PerformWindowDrag(Window* window, const MouseEvent& event) {
  NSEvent* down = [NSEvent mouseEventWithType:static_cast<NSEventType>(event.type)
                                     location:NSMakePoint(event.location.x, event.location.y)
                                modifierFlags:static_cast<NSEventModifierFlags>(event.modifier_flags)
                                    timestamp:event.timestamp
                                 windowNumber:event.window_number
                                      context:nil
                                  eventNumber:event.event_number
                                   clickCount:event.click_count
                                     pressure:event.pressure];
  [AsWindow(window) performWindowDragWithEvent:down];
}

std::optional<std::string> DefaultsString(const char* key) {
  NSString* value = [[NSUserDefaults standardUserDefaults] stringForKey:@(key)];
  if (value == nil) return std::nullopt;
  return std::string([value UTF8String]);
}

void PerformMiniaturize(Window* window) { [AsWindow(window) performMiniaturize:nil]; }

void PerformZoom(Window* window) { [AsWindow(window) performZoom:nil]; }

}  // namespace varnel::macaddon
