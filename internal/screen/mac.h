// The macOS screen: a small helper program, compiled once per process from
// the source text the core carries, captures the main display as H.264,
// reports and asks for the two permissions, and replays a viewer's input.
//
// The helper protocol. "varnel-screen check" and "varnel-screen ask" print
// one line {"screen":…,"input":…} ("granted" or "denied"); "varnel-screen
// stream <bit/s> <longest side>" writes "ready <width> <height>" and then
// problem lines on standard error, pictures on standard output (a 16-byte
// header: data length, screen width, screen height, each big-endian 32 bits,
// then 'K' or 'D' and three zero bytes; then the Annex B data), and takes
// one command a line on standard input (MacCommand, and "key") until it
// closes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/screen/source.h"

namespace varnel::screen {

// The helper's Objective-C source, handed to the compiler unchanged.
extern const std::string_view kHelperSource;

// The compiler's arguments, in order, for the helper built at `out`.
std::vector<std::string> HelperBuildArgs(const std::string& out);

struct MacOptions {
  std::string Dir;  // the folder the helper is built in
  // The tools, as settings so tests can point them at stand-ins.
  std::string XcodeSelect = "/usr/bin/xcode-select";
  std::string Xcrun = "/usr/bin/xcrun";
  const Clock* clock = nullptr;  // the real one when null
};

// Reads pictures behind their 16-byte headers from `fd` into `ch` until the
// input or ctx ends (no error), never waiting for the consumer: a full
// channel drops the picture and marks the next one that gets in with Gap.
Status ReadPictures(const Context& ctx, int fd, PictureQueue& ch);

class Mac : public Source, public std::enable_shared_from_this<Mac> {
 public:
  static std::shared_ptr<Mac> New(MacOptions o);

  bool CanInput() override;
  std::vector<std::string> Codecs() override { return {"h264"}; }
  // Always H.264, whatever the codec asked for.
  Result<std::unique_ptr<Stream>> Start(const Context& ctx, const Want& want) override;

  // Screen Recording and Accessibility, from a check at most 5 s old; a
  // failed check reads "unknown" for both, for 5 s as well.
  std::pair<std::string, std::string> Access();
  // Has macOS ask for both permissions; the states the helper then reports.
  Result<std::pair<std::string, std::string>> Ask();

  const std::string& Dir() const { return o_.Dir; }
  const Clock& clock() const { return *clock_; }

  // The built helper's path, its digest checked first: every start of the
  // helper goes through it.
  Result<std::string> binary(const Context& ctx) VARNEL_EXCLUDES(mu_);

  explicit Mac(MacOptions o);

 private:
  Result<std::pair<std::string, std::string>> run(std::string_view command);

  const MacOptions o_;
  const Clock* const clock_;
  // Held across a whole build, so uses that come meanwhile wait for it.
  Mutex mu_;
  std::string path_ VARNEL_GUARDED_BY(mu_);
  std::string sum_ VARNEL_GUARDED_BY(mu_);
  std::optional<MonoTime> checked_ VARNEL_GUARDED_BY(mu_);
  std::string scr_ VARNEL_GUARDED_BY(mu_), inp_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::screen
