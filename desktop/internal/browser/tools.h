// The browser tools' argument records and the rules they share with tests.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::desktop::browser {

// The tool needs no argument, but a tab given out of habit still has a place to go.
struct NoArgsOrTab {
  std::optional<std::string> tab;
};
VARNEL_RECORD(NoArgsOrTab, FIELD(tab));
// In these records the member names are the argument names the agent writes, so renaming one
// changes the tool.
struct OpenArgs {
  std::string url;
};
VARNEL_RECORD(OpenArgs, FIELD(url));
struct TabArgs {
  std::string tab;
};
VARNEL_RECORD(TabArgs, FIELD(tab));
struct NavigateArgs {
  std::string tab;
  std::string url;
};
VARNEL_RECORD(NavigateArgs, FIELD(tab), FIELD(url));
struct SnapshotArgs {
  std::string tab;
  std::optional<bool> picture;
};
VARNEL_RECORD(SnapshotArgs, FIELD(tab), FIELD(picture));
// Takes either ref, or both x and y.
struct ClickArgs {
  std::string tab;
  std::optional<std::string> ref;
  // A missing coordinate is not 0: 0 is the page's edge.
  std::optional<double> x;
  std::optional<double> y;
  // Written "double" by the agent. That is a keyword in C++, so the member needs another name.
  std::optional<bool> twice;
};
VARNEL_RECORD(ClickArgs, FIELD(tab), FIELD(ref), FIELD(x), FIELD(y), FIELD_AS(twice, "double"));
struct TypeArgs {
  std::string tab;
  std::string ref;
  std::string text;
  std::optional<bool> replace;
  std::optional<bool> submit;
};
VARNEL_RECORD(TypeArgs, FIELD(tab), FIELD(ref), FIELD(text), FIELD(replace), FIELD(submit));
struct PressArgs {
  std::string tab;
  std::string key;
};
VARNEL_RECORD(PressArgs, FIELD(tab), FIELD(key));
struct ScrollArgs {
  std::string tab;
  std::optional<double> dx;
  std::optional<double> dy;
};
VARNEL_RECORD(ScrollArgs, FIELD(tab), FIELD(dx), FIELD(dy));
// The first that is not empty is used, in the order declared.
struct WaitArgs {
  std::string tab;
  std::optional<std::string> text;
  std::optional<std::string> selector;
  std::optional<std::string> url;
};
VARNEL_RECORD(WaitArgs, FIELD(tab), FIELD(text), FIELD(selector), FIELD(url));
struct EvaluateArgs {
  std::string tab;
  std::string expression;
};
VARNEL_RECORD(EvaluateArgs, FIELD(tab), FIELD(expression));
struct ScreenshotArgs {
  std::string tab;
  // Missing or empty pictures the tab as shown.
  std::optional<std::string> ref;
};
VARNEL_RECORD(ScreenshotArgs, FIELD(tab), FIELD(ref));
// With a preset set, width and height are ignored. landscape in turn has no effect without a
// preset.
struct ResizeArgs {
  std::string tab;
  std::optional<std::string> preset;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<bool> landscape;
};
VARNEL_RECORD(ResizeArgs, FIELD(tab), FIELD(preset), FIELD(width), FIELD(height), FIELD(landscape));
struct AppearanceArgs {
  std::string tab;
  std::string scheme;
};
VARNEL_RECORD(AppearanceArgs, FIELD(tab), FIELD(scheme));

// Measured in CSS pixels. mobile is true only for presets that have it, not for a size given in
// numbers.
struct DeviceSize {
  int64_t width = 0;
  int64_t height = 0;
  bool mobile = false;
};

// A preset by its exact name (landscape turns it), or a width and height
// from 200 to 4000.
Result<DeviceSize> SizeOf(const ResizeArgs& a);

}  // namespace varnel::desktop::browser
