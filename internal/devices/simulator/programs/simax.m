// varnel-simax: reads and changes one iOS Simulator's accessibility and
// display settings from inside it, with the functions the simulator's own
// Settings app calls. Built by Varnel for the simulator with the person's
// Xcode and started through `simctl spawn`:
//
//   varnel-simax status
//   varnel-simax set <key> <value>
//
// Both print the settings as one line of JSON. Every function is looked up
// by name when it is called, so a runtime without one says which is missing
// instead of crashing.
#import <Foundation/Foundation.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void *axLib;
static void *maLib;

static void fail(NSString *message) {
  fprintf(stderr, "%s\n", message.UTF8String);
  exit(2);
}

// The function `name`, from either library; its absence ends the program.
static void *need(const char *name) {
  void *f = NULL;
  if (axLib) f = dlsym(axLib, name);
  if (!f && maLib) f = dlsym(maLib, name);
  if (!f) f = dlsym(RTLD_DEFAULT, name);
  if (!f) fail([NSString stringWithFormat:@"%s is not in this simulator", name]);
  return f;
}

typedef Boolean (*GetBool)(void);
typedef void (*SetBool)(Boolean);
typedef Boolean (*GetCategory)(int);
typedef int (*GetType)(int);
typedef void (*SetType)(int, int);
typedef void (*SetCategory)(int, Boolean);

static const int kColorCategory = 1;

static NSDictionary<NSString *, NSNumber *> *filters(void) {
  return @{@"grayscale" : @1, @"red-green" : @2, @"green-red" : @4, @"blue-yellow" : @8};
}

static BOOL getSwitch(const char *name) { return ((GetBool)need(name))() ? YES : NO; }
static void setSwitch(const char *name, BOOL on) { ((SetBool)need(name))(on ? 1 : 0); }

static NSString *onOff(BOOL on) { return on ? @"on" : @"off"; }

static NSString *colorFilter(void) {
  if (!((GetCategory)need("MADisplayFilterPrefGetCategoryEnabled"))(kColorCategory)) return @"none";
  int type = ((GetType)need("MADisplayFilterPrefGetType"))(kColorCategory);
  for (NSString *name in filters()) {
    if (filters()[name].intValue == type) return name;
  }
  return @"none";
}

static CFStringRef const kGlassKey = CFSTR("UIViewGlassLegibilitySetting");
static CFStringRef const kGlassDomain = CFSTR("com.apple.UIKit");

static NSString *liquidGlass(void) {
  CFPropertyListRef v =
      CFPreferencesCopyValue(kGlassKey, kGlassDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  int n = 0;
  if (v && CFGetTypeID(v) == CFNumberGetTypeID()) CFNumberGetValue((CFNumberRef)v, kCFNumberIntType, &n);
  if (v) CFRelease(v);
  return n == 1 ? @"tinted" : @"clear";
}

static void printStatus(void) {
  NSDictionary *status = @{
    @"color-filter" : colorFilter(),
    @"liquid-glass" : liquidGlass(),
    @"reduce-motion" : onOff(getSwitch("_AXSReduceMotionEnabled")),
    @"reduce-transparency" : onOff(getSwitch("_AXSEnhanceBackgroundContrastEnabled")),
    @"show-borders" : onOff(getSwitch("_AXSButtonShapesEnabled")),
    @"voiceover" : onOff(getSwitch("_AXSVoiceOverTouchEnabled")),
  };
  NSData *json = [NSJSONSerialization dataWithJSONObject:status options:NSJSONWritingSortedKeys error:nil];
  fwrite(json.bytes, 1, json.length, stdout);
  fputc('\n', stdout);
}

static void setColorFilter(NSString *value) {
  NSNumber *type = filters()[value];
  if (!type && ![value isEqualToString:@"none"]) fail(@"no such color filter");
  if (type) ((SetType)need("MADisplayFilterPrefSetType"))(kColorCategory, type.intValue);
  ((SetCategory)need("MADisplayFilterPrefSetCategoryEnabled"))(kColorCategory, type ? 1 : 0);
  setSwitch("_AXSGrayscaleSetEnabled", [value isEqualToString:@"grayscale"]);
}

static void setLiquidGlass(NSString *value) {
  int n = [value isEqualToString:@"tinted"] ? 1 : 0;
  CFNumberRef number = CFNumberCreate(NULL, kCFNumberIntType, &n);
  CFPreferencesSetValue(kGlassKey, number, kGlassDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  CFRelease(number);
  CFPreferencesSynchronize(kGlassDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                       CFSTR("UIViewGlassLegibilityUpdateNotification"), NULL, NULL, true);
}

int main(int argc, char **argv) {
  @autoreleasepool {
    BOOL status = argc == 2 && strcmp(argv[1], "status") == 0;
    BOOL set = argc == 4 && strcmp(argv[1], "set") == 0;
    if (!status && !set) fail(@"usage: varnel-simax status | set <key> <value>");
    axLib = dlopen("/usr/lib/libAccessibility.dylib", RTLD_NOW);
    maLib = dlopen("/System/Library/Frameworks/MediaAccessibility.framework/MediaAccessibility", RTLD_NOW);
    if (set) {
      NSString *key = @(argv[2]);
      NSString *value = @(argv[3]);
      BOOL on = [value isEqualToString:@"on"];
      NSDictionary<NSString *, NSString *> *switches = @{
        @"reduce-motion" : @"_AXSSetReduceMotionEnabled",
        @"reduce-transparency" : @"_AXSSetEnhanceBackgroundContrastEnabled",
        @"show-borders" : @"_AXSSetButtonShapesEnabled",
        @"voiceover" : @"_AXSVoiceOverTouchSetEnabled",
        @"app-accessibility" : @"_AXSApplicationAccessibilitySetEnabled",
      };
      if (switches[key]) {
        setSwitch(switches[key].UTF8String, on);
      } else if ([key isEqualToString:@"color-filter"]) {
        setColorFilter(value);
      } else if ([key isEqualToString:@"liquid-glass"]) {
        setLiquidGlass(value);
      } else {
        fail(@"no such setting");
      }
      // Turning VoiceOver off also turns apps' accessibility off, and apps
      // opened after that show no elements to the device tools or to UI
      // tests: it is switched back on after every change.
      if (![key isEqualToString:@"app-accessibility"]) setSwitch("_AXSApplicationAccessibilitySetEnabled", YES);
    }
    printStatus();
  }
  return 0;
}
