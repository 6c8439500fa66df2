/*
 * Drives Android phones and emulators by running adb and the emulator program and reading what
 * they print. An id is an AVD name or "phone:" with a serial; operations on a device first look up
 * its current serial, then send their command to it. Phone facts, display shapes and saved
 * rotations are kept in maps under pmu_, which is never held while a command runs. A screen is
 * shown live by scrcpy when that starts, and otherwise by repeated screenshots, with touches sent
 * as input commands.
 */
#include "internal/devices/androidsdk/android.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/devices/androidsdk/scrcpy.h"
#include "internal/devices/errors.h"
#include "internal/devices/log_readers.h"

namespace varnel::devices::androidsdk {
namespace {

// The pieces are views into the text, which must outlive them. A final line end adds no extra line
// but empty lines between others are kept: "a\n\nb\n" gives "a", "" and "b". A carriage return
// stays on its line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Runs of white space count as one gap, so "emulator-5554\tdevice" gives two fields and a blank
// line gives none. The fields are views into the line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The trimmed text must be a number to its last character: "1\n" gives 1, while "", "null" and
// "1x" give nothing. Callers rely on this to tell a real setting from the device's "null".
std::optional<int> whole(std::string_view s) {
  s = TrimSpace(s);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool isPhone(std::string_view local) { return local.starts_with("phone:"); }

// No running emulator has the AVD: `shutdown` counts it as stopped.
const Error& notRunning() {
  static const Error e = Error::Sentinel(std::string(kErrNotRunning));
  return e;
}

// Android key codes by button name. The map is never destroyed, so it can still be used while the
// process exits.
const std::map<std::string, int, std::less<>>& buttonCodes() {
  static const auto* m = new std::map<std::string, int, std::less<>>{
      {"home", 3}, {"back", 4}, {"apps", 187}, {"lock", 26}, {"volume_up", 24}, {"volume_down", 25}};
  return *m;
}

// An unset variable reads as empty, so callers can't tell it from one set to nothing.
std::string osGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

// Makes one word that the device's shell reads back unchanged. Words of plain characters stay as
// they are, an empty word becomes '' so that it isn't lost, and the rest goes in single quotes. A
// single quote can't stand inside those, so it closes them, adds an escaped quote and opens them
// again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=%@,+").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Pieces are trimmed, and empty or repeated ones vanish: "a, b,,a" gives a and b. An empty value
// gives an empty set.
std::set<std::string> parseSerials(std::string_view value) {
  std::set<std::string> out;
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view piece = TrimSpace(value.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Wireless debugging shows either as an mDNS service name or as host:port, so a colon is enough to
// mean wifi. A plain serial is taken for a cable.
std::string linkOf(std::string_view serial) {
  if (serial.find("._adb-tls-connect.") != std::string_view::npos ||
      serial.find("._adb.") != std::string_view::npos || serial.find(':') != std::string_view::npos) {
    return "wifi";
  }
  return "usb";
}

// The physical size is required, and without it there is no shape. The refresh rate and corner
// radius are extras: where the dump lacks them, their fields keep their defaults.
std::optional<Shape> parseDisplayShape(std::string_view dump) {
  static const RE2 real(R"(real (\d+) x (\d+))");
  static const RE2 mode(R"(mode \d+ \d+ x \d+ x ([0-9.]+))");
  static const RE2 corner(R"(RoundedCorner\{position=\w+, radius=(\d+))");
  const re2::StringPiece in(dump.data(), dump.size());
  long long a = 0, b = 0;
  if (!RE2::PartialMatch(in, real, &a, &b)) return std::nullopt;
  // The smaller side is always the width, so a device held sideways has the same shape: "real 2400
  // x 1080" gives 1080 by 2400.
  Shape s{.width = static_cast<int>(std::min(a, b)), .height = static_cast<int>(std::max(a, b))};
  std::string fps;
  if (RE2::PartialMatch(in, mode, &fps)) {
    double v = 0;
    auto [end, ec] = std::from_chars(fps.data(), fps.data() + fps.size(), v);
    // Rounded to the nearest whole rate, so 59.94 becomes 60.
    if (ec == std::errc()) s.fps = std::floor(v + 0.5);
  }
  long long r = 0;
  if (RE2::PartialMatch(in, corner, &r)) s.radius = static_cast<double>(r);
  return s;
}

// The component is on the last line of the resolver's output, after a line of match details. Other
// text, such as a message that no activity was found, fails the pattern and gives an empty string,
// which sends launch on to its second way.
std::string launcherActivity(std::string_view resolved, std::string_view app) {
  static const RE2 component(R"(^[A-Za-z0-9._]+/[A-Za-z0-9._$]+$)");
  auto all = lines(TrimSpace(resolved));
  if (all.empty()) return "";
  const std::string last(TrimSpace(all.back()));
  // The slash belongs to the prefix: for the app com.a, the component com.a.b/.Main must not
  // match.
  if (!RE2::FullMatch(last, component) || !last.starts_with(std::string(app) + "/")) return "";
  return last;
}

// A file that can't be read gives an empty map, so callers fall back to their defaults. Lines are
// split at the first equals sign, so later ones stay in the value; lines without one are skipped,
// and the last of several equal keys wins.
std::map<std::string, std::string> readINI(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = ReadFile(path, 1 << 20);
  if (!text) return out;
  for (std::string_view line : lines(*text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

namespace {
std::string iniValue(const std::map<std::string, std::string>& ini, const std::string& key) {
  auto it = ini.find(key);
  return it == ini.end() ? "" : it->second;
}
}  // namespace

// Without a display name, the AVD's own name is made readable: Pixel_7_API_34 becomes "Pixel 7 API
// 34".
std::string avdTitle(const std::map<std::string, std::string>& ini, const std::string& name) {
  std::string title = iniValue(ini, "avd.ini.displayname");
  if (!title.empty()) return title;
  title = name;
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

// The API level is read from the image directory's path:
// system-images/android-34/google_apis/x86_64/ gives "Android API 34". A path without such a part,
// or no path at all, gives plain "Android".
std::string avdSystem(const std::map<std::string, std::string>& ini) {
  const std::string dir = iniValue(ini, "image.sysdir.1");
  std::string_view rest = dir;
  for (;;) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.starts_with("android-")) return "Android API " + std::string(part.substr(8));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return "Android";
}

// Looks for words anywhere in the device name and image tag, joined by a space so that no match
// runs from one into the other. The first hit wins: a name with both "tablet" and "tv" is a
// tablet.
std::string avdKind(const std::map<std::string, std::string>& ini) {
  const std::string k = lowerASCII(iniValue(ini, "hw.device.name") + " " + iniValue(ini, "tag.id"));
  if (k.find("tablet") != std::string::npos) return "tablet";
  if (k.find("wear") != std::string::npos) return "watch";
  if (k.find("tv") != std::string::npos) return "tv";
  return "phone";
}

// The order is the order of search, as New takes the first directory that holds the program. The
// variables therefore come before the system's usual place.
std::vector<std::string> sdkDirs(const std::function<std::string(const std::string&)>& getenv,
                                 const std::string& home, std::string_view system) {
  std::vector<std::string> dirs;
  if (std::string v = getenv("ANDROID_HOME"); !v.empty()) dirs.push_back(v);
  if (std::string v = getenv("ANDROID_SDK_ROOT"); !v.empty()) dirs.push_back(v);
  if (system == "darwin") {
    dirs.push_back(home + "/Library/Android/sdk");
  } else if (system == "windows") {
    if (std::string v = getenv("LOCALAPPDATA"); !v.empty()) dirs.push_back(v + "/Android/Sdk");
  } else {
    dirs.push_back(home + "/Android/Sdk");
  }
  return dirs;
}

android::android(const Options& o, paths p, std::set<std::string> only, serverFinder server)
    : o_(o), p_(std::move(p)), only_(std::move(only)), server_(std::move(server)) {}

// No serial is added here. Every caller but attached must pass -s itself, or adb would have to
// choose among several devices.
CmdOutput android::run(const Context& ctx, std::vector<std::string> words) {
  return o_.Exec->Output(ctx, std::nullopt, p_.adb, words);
}

// adb hands its shell arguments to the device as one text, which the device's shell splits again.
// Each word is therefore quoted first and the line sent as a single argument: {"input", "text",
// "a;b"} arrives as input text 'a;b' and the semicolon ends no command.
CmdOutput android::shell(const Context& ctx, const std::string& serial,
                         const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line.push_back(' ');
    line += shellQuote(w);
  }
  return run(ctx, {"-s", serial, "shell", line});
}

Result<attachedMap> android::attached(const Context& ctx) {
  CmdOutput r = run(ctx, {"devices"});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: adb could not list the Android devices"));
  attachedMap out;
  for (std::string_view line : lines(r.out)) {
    auto f = fields(line);
    // The heading and the daemon's start messages, which begin with a star, come in the same
    // output as the devices.
    if (f.size() < 2 || line.starts_with("List of") || f[0].starts_with("*")) continue;
    const std::string serial(f[0]);
    // A serial refused here is missing for every later step too, so an operation on it ends as if
    // the device were not attached.
    if (!may(serial)) continue;
    // Whatever lacks the emulator prefix counts as a phone, including an emulator connected by
    // host:port.
    attachedKind k{.phone = !serial.starts_with("emulator-"), .link = {}, .state = std::string(f[1])};
    if (k.phone) k.link = linkOf(serial);
    out[serial] = k;
  }
  return out;
}

Result<std::map<std::string, std::string>> android::emulators(const Context& ctx, const attachedMap& att) {
  std::map<std::string, std::string> out;
  for (const auto& [serial, k] : att) {
    if (k.phone || k.state != "device") continue;
    // The entry is made before the query, so a running emulator that doesn't give its name stays
    // in the map with an empty one. list depends on that to show it at all.
    std::string& name = out[serial];
    CmdOutput r = run(ctx, {"-s", serial, "emu", "avd", "name"});
    // Killed with its caller's end, the query says nothing of the
    // emulator: it stays one.
    if (!r.status && ctx.Done()) return Fail(ctx.Err().error());
    if (r.status) {
      // The console prints the name first and its own OK on a following line.
      auto first = lines(r.out);
      if (!first.empty()) name = std::string(TrimSpace(first[0]));
    }
  }
  return out;
}

// Without the emulator program, or when it fails, there are simply no AVDs to list and phones
// still work. Only the caller's own end is passed on as an error, so that a cut-off query isn't
// mistaken for an empty list.
Result<std::vector<std::string>> android::avds(const Context& ctx) {
  std::vector<std::string> out;
  if (p_.emulator.empty()) return out;
  CmdOutput r = o_.Exec->Output(ctx, std::nullopt, p_.emulator, {"-list-avds"});
  if (!r.status && ctx.Done()) return Fail(ctx.Err().error());
  if (!r.status) return out;
  for (std::string_view line : lines(r.out)) {
    std::string_view name = TrimSpace(line);
    // The emulator mixes log lines such as "INFO | ..." into this output. AVD names contain
    // neither a space nor a bar, so those lines drop out.
    if (!name.empty() && name.find_first_of(" |") == std::string_view::npos) out.emplace_back(name);
  }
  return out;
}

// A phone that isn't ready is described from its state alone, without a query and without being
// remembered. A ready one is asked once and its facts kept by serial. If the query fails, the
// entry goes out with the serial as its name and the next call asks again.
Device android::phone(const Context& ctx, const std::string& serial, const std::string& link,
                      const std::string& state) {
  Device d{.id = std::string(kPhonePrefix) + serial,
           .name = serial,
           .platform = std::string(kAndroid),
           .state = std::string(kOn),
           .kind = "phone",
           .physical = true,
           .link = link};
  if (state != "device") {
    d.state = std::string(kOff);
    d.note = state == "unauthorized"
                 ? std::string(kNoteUnauthorized)
                 : "The phone is " + state + ". Reconnect it, or turn wireless debugging off and on.";
    return d;
  }
  {
    MutexLock lock(pmu_);
    if (auto it = phones_.find(serial); it != phones_.end()) return it->second;
  }
  // One call for five facts, one line each, in the order in which they are read below: maker,
  // model, release, characteristics, name. It goes through run because shell would quote the
  // semicolons and make one word of them all. An unset property still prints an empty line, which
  // keeps the positions right.
  CmdOutput r = run(ctx, {"-s", serial, "shell",
                          "getprop ro.product.manufacturer;getprop ro.product.model;getprop "
                          "ro.build.version.release;getprop ro.build.characteristics;settings get global "
                          "device_name"});
  if (!r.status) return d;
  std::string out = r.out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  std::vector<std::string> facts;
  for (std::string_view l : lines(out)) facts.emplace_back(TrimSpace(l));
  // A final line end leaves no extra line; pad to five.
  facts.resize(std::max<size_t>(facts.size(), 5));
  d.model = std::string(TrimSpace(facts[0] + " " + facts[1]));
  const std::string& name = facts[4];
  // The settings command prints the word null for a name that was never set.
  if (!name.empty() && name != "null") {
    d.name = name;
  } else if (!d.model.empty()) {
    d.name = d.model;
  }
  if (!facts[2].empty()) d.os = "Android " + facts[2];
  if (facts[3].find("tablet") != std::string::npos) d.kind = "tablet";
  MutexLock lock(pmu_);
  phones_[serial] = d;
  return d;
}

// A dump that was read but had no size is remembered as no shape, so it isn't fetched again. Only
// a failed command leaves no entry and is retried on the next call.
std::optional<Shape> android::shapeOf(const Context& ctx, const std::string& serial) {
  {
    MutexLock lock(pmu_);
    if (auto it = shapes_.find(serial); it != shapes_.end()) return it->second;
  }
  CmdOutput r = run(ctx, {"-s", serial, "shell", "dumpsys", "display"});
  if (!r.status) return std::nullopt;
  std::optional<Shape> s = parseDisplayShape(r.out);
  MutexLock lock(pmu_);
  shapes_[serial] = s;
  return s;
}

// Phones come first, then the AVDs in the emulator's order, then running emulators that this order
// didn't include. The attached devices are read once and shared by the steps, so one call doesn't
// mix two states of adb.
Result<std::vector<Device>> android::list(const Context& ctx) {
  const attachedMap att = TRY(attached(ctx));
  const auto running = TRY(emulators(ctx, att));
  std::vector<Device> out;
  for (const auto& [serial, k] : att) {
    if (!k.phone) continue;
    Device d = phone(ctx, serial, k.link, k.state);
    if (d.state == kOn) d.shape = shapeOf(ctx, serial);
    out.push_back(std::move(d));
  }
  // Names already shown, so that the last loop adds only running emulators the AVD list doesn't
  // know, as when the emulator program wasn't found.
  std::set<std::string> listed;
  for (const std::string& name : TRY(avds(ctx))) {
    const auto ini = readINI(p_.avdHome + "/" + name + ".avd/config.ini");
    Device d{.id = std::string(kAndroid) + ":" + name,
             .name = avdTitle(ini, name),
             .platform = std::string(kAndroid),
             .os = avdSystem(ini),
             .state = std::string(kOff),
             .kind = avdKind(ini)};
    for (const auto& [serial, avd] : running) {
      if (avd != name) continue;
      d.state = std::string(kOn);
      d.shape = shapeOf(ctx, serial);
      break;
    }
    listed.insert(name);
    out.push_back(std::move(d));
  }
  for (const auto& [serial, avd] : running) {
    if (listed.contains(avd)) continue;
    Device d;
    // Without a name there is no AVD id to give, so the emulator is described by its serial, as an
    // attached phone would be.
    if (avd.empty()) {
      d = phone(ctx, serial, "usb", "device");
    } else {
      CmdOutput release = shell(ctx, serial, {"getprop", "ro.build.version.release"});
      const std::string version = release.status ? std::string(TrimSpace(release.out)) : "";
      d = {.id = std::string(kAndroid) + ":" + avd,
           .name = avd,
           .platform = std::string(kAndroid),
           .os = version.empty() ? "Android" : "Android " + version,
           .state = std::string(kOn),
           .kind = "phone"};
    }
    d.shape = shapeOf(ctx, serial);
    out.push_back(std::move(d));
  }
  // A phone's facts or a shape not read for the caller's end leave entries
  // that are not the devices'.
  if (ctx.Done()) return Fail(ctx.Err().error());
  return out;
}

// Takes the serial with or without its prefix. For a phone that is attached but not ready, the
// note for its state becomes the error: the first letter is lowered and the final full stop
// dropped to fit behind the package's prefix. phone returns early for such a state, so this runs
// no further command.
Result<std::string> android::phoneSerial(const Context& ctx, const std::string& local) {
  std::string serial = local;
  if (serial.starts_with("phone:")) serial.erase(0, 6);
  const attachedMap att = TRY(attached(ctx));
  auto it = att.find(serial);
  if (it == att.end()) return Fail(sentence(kErrGoneNow));
  if (it->second.state == "device") return serial;
  std::string note = lowerFirst(phone(ctx, serial, it->second.link, it->second.state).note);
  if (note.ends_with(".")) note.pop_back();
  return Fail(Error(std::string(kPrefix) + note));
}

// Looked up anew on each call, because an emulator's serial follows its console port and not its
// AVD. An adb failure is returned as itself; only a finished search without a match gives the
// not-running error, and shutdown depends on that difference.
Result<std::string> android::serial(const Context& ctx, const std::string& local) {
  if (isPhone(local)) return phoneSerial(ctx, local);
  const attachedMap att = TRY(attached(ctx));
  for (const auto& [serial, avd] : TRY(emulators(ctx, att))) {
    if (avd == local) return serial;
  }
  return Fail(notRunning());
}

// For a phone this only checks that it is attached and ready. An emulator is started without a
// window and then polled until Android itself reports the boot as completed, since adb lists the
// device well before that.
Status android::boot(const Context& ctx, const std::string& id) {
  if (isPhone(id)) {
    auto s = serial(ctx, id);
    if (!s) return Fail(s.error());
    return OkStatus();
  }
  if (p_.emulator.empty()) return Fail(sentence(kErrNoEmulator));
  if (Status st = o_.Exec->Spawn(p_.emulator, {"-avd", id, "-no-window", "-no-audio", "-no-boot-anim"});
      !st) {
    return Fail(Wrap(st.error(), "devices: the emulator did not start"));
  }
  auto [wait, cancel] = WithTimeout(ctx, kBootWithin, clock());
  for (;;) {
    // A failure here is expected at first, while the new emulator isn't attached yet, so it leads
    // to another round and not to an error.
    if (auto s = serial(wait, id)) {
      CmdOutput done = shell(wait, *s, {"getprop", "sys.boot_completed"});
      if (done.status && TrimSpace(done.out) == "1") {
        cancel();
        return OkStatus();
      }
    }
    // The sleep fails once the wait is over, by the time limit or by the caller's end. Both give
    // the same error below, and the emulator isn't stopped.
    if (!clock().Sleep(wait, kBootPoll)) break;
  }
  cancel();
  return Fail(sentence(kErrNotFinished));
}

Status android::shutdown(const Context& ctx, const std::string& id) {
  if (isPhone(id)) return Fail(sentence(kErrOwnPhone));
  auto s = serial(ctx, id);
  if (!s) {
    // An emulator that isn't running is already in the wanted state, so stopping it twice
    // succeeds. Other errors leave its state unknown and are passed on.
    if (Is(s.error(), notRunning())) return OkStatus();
    return Fail(s.error());
  }
  CmdOutput r = run(ctx, {"-s", *s, "emu", "kill"});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the emulator did not stop"));
  return OkStatus();
}

Result<std::string> android::screenshot(const Context& ctx, const std::string& id) {
  const std::string s = TRY(serial(ctx, id));
  // exec-out passes the PNG's bytes through raw, where a shell with a terminal could change line
  // ends and spoil the image.
  CmdOutput r = run(ctx, {"-s", s, "exec-out", "screencap", "-p"});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: no screenshot"));
  return std::move(r.out);
}

// The lock is held while the server is looked for, so callers arriving together wait for one
// search and share its path. A path once found is kept. After a failure its own error is returned,
// and calls within kServerBlock are refused at once without another try.
Result<std::string> android::scrcpyServerPath(const Context& ctx) {
  MutexLock lock(smu_);
  if (!serverAt_.empty()) return serverAt_;
  if (!server_) return Fail(sentence(kErrNoScrcpy));
  if (serverErr_ && clock().Since(*serverErr_) < kServerBlock) return Fail(sentence(kErrNoServer));
  auto found = server_(ctx);
  if (!found) {
    serverErr_ = clock().Now();
    return Fail(found.error());
  }
  serverAt_ = *found;
  return serverAt_;
}

// The screen keeps a raw pointer to this back-end in its callbacks, so the back-end must outlive
// it. A missing server or a failed start isn't an error for the caller, who gets the screenshot
// screen instead.
Result<std::shared_ptr<devices::screen>> android::screen(const Context& ctx, const std::string& id) {
  const std::string s = TRY(serial(ctx, id));
  if (auto server = scrcpyServerPath(ctx)) {
    auto live = startScrcpy(ctx, this, s, *server, isPhone(id), isPhone(id) ? linkOf(s) : "");
    if (live) return std::shared_ptr<devices::screen>(std::move(*live));
    o_.Log->Warn("devices: scrcpy did not start; the screen is shown by screenshots",
                 {{"err", live.error()}});
  }
  // The gesture needs the screen's size, while the screen's touch callback holds the gesture. A
  // weak pointer keeps the two from holding each other alive. It is filled after the screen
  // exists; until then the size reads as 0 by 0 and a finished touch is refused.
  auto self = std::make_shared<std::weak_ptr<pollScreen>>();
  auto g = std::make_shared<gesture>(this, s, [self]() -> std::pair<int, int> {
    if (auto p = self->lock()) return p->size();
    return {0, 0};
  });
  auto poll = newPollScreen(
      [this, s](const Context& c) -> Result<std::string> {
        // Each screenshot has its own time limit, so one hanging adb call can't stop the polling
        // for as long as the screen is open.
        auto [limit, cancel] = WithTimeout(c, kCommandLimit, clock());
        CmdOutput r = run(limit, {"-s", s, "exec-out", "screencap", "-p"});
        cancel();
        if (!r.status) return Fail(Wrap(r.status.error(), "devices: no screenshot"));
        return std::move(r.out);
      },
      [g](std::string_view phase, double x, double y) { return g->touch(phase, x, y); }, clock(),
      // A phone turned while it was shown is given its rotation back, as
      // by the scrcpy screen.
      isPhone(id) ? std::function<void()>([this, s] { giveBack(s); }) : std::function<void()>());
  *self = poll;
  return std::shared_ptr<devices::screen>(std::move(poll));
}

// Collects a touch and sends it as one command when it ends, as input has to know the whole
// gesture. A down stores the start and the time, a move only the latest position, and every other
// phase counts as the end.
Status gesture::touch(std::string_view phase, double x, double y) {
  // Written as a negated range check so that NaN, which fails every comparison, is refused as
  // well.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return Fail(Error(std::string(kErrOutside)));
  std::vector<std::string> words;
  {
    MutexLock lock(mu_);
    if (phase == "down") {
      down_ = true;
      x0_ = x_ = x;
      y0_ = y_ = y;
      at_ = a_->clock().Now();
      return OkStatus();
    }
    if (phase == "move") {
      x_ = x;
      y_ = y;
      return OkStatus();
    }
    // An end without a down sends nothing, so a repeated end can't tap twice.
    if (!down_) return OkStatus();
    down_ = false;
    auto [w, h] = size_();
    if (w == 0 || h == 0) return Fail(Error(std::string(kErrNoTouches)));
    // Scales by the last pixel's index, so 1 stays on the screen: with a width of 1080, 1 gives
    // 1079 and 0.5 gives 540.
    auto px = [](int n, double f) { return std::to_string(static_cast<long long>(std::round((n - 1) * f))); };
    const Duration held = a_->clock().Since(at_);
    // The distance is measured in fractions of the screen, not in pixels. A touch held too long
    // for a tap becomes a swipe from a point to itself, which the device sees as a long press.
    if (std::hypot(x - x0_, y - y0_) < android::kTapFarthest && held < android::kTapLongest) {
      words = {"input", "tap", px(w, x), px(h, y)};
    } else {
      // A swipe lasts at least 100 ms, so a flick of 40 ms is sent as 100.
      const auto ms = std::max<long long>(100, std::chrono::duration_cast<milliseconds>(held).count());
      words = {"input", "swipe", px(w, x0_), px(h, y0_), px(w, x), px(h, y), std::to_string(ms)};
    }
  }
  // The lock is released by now, so a slow adb call doesn't hold up the next down or move. No
  // caller's context reaches this method, hence the limit of its own.
  auto [limit, cancel] = WithTimeout(Context::Background(), android::kCommandLimit, a_->clock());
  CmdOutput r = a_->shell(limit, serial_, words);
  cancel();
  return r.status;
}

Status android::key(const Context& ctx, const std::string& serial, int code) {
  return shell(ctx, serial, {"input", "keyevent", std::to_string(code)}).status;
}

// Typed through the open scrcpy screen if there is one, and through input commands otherwise. Keys
// split the text into runs: "ab\ncd" is sent as "ab", the enter key, then "cd". The first failure
// ends the call, and what was typed before it stays.
Status android::typeText(const Context& ctx, const std::string& id,
                         const std::shared_ptr<devices::screen>& open, const std::string& text) {
  const std::string s = TRY(serial(ctx, id));
  // Null when no screen is open or when it is the screenshot kind.
  auto* live = dynamic_cast<scrcpyScreen*>(open.get());
  // The whole text is checked before the first key, so a refused text leaves nothing half typed.
  // Bytes are read as unsigned, which puts every byte of a non-ASCII character above 126.
  for (unsigned char c : text) {
    if (!((c >= 32 && c <= 126) || c == '\n' || c == '\t' || c == '\b')) return Fail(sentence(kErrPlainText));
  }
  auto typeRun = [&](const std::string& run) -> Status {
    if (run.empty()) return OkStatus();
    if (live) return live->control(textMessage(run));
    std::string escaped;
    for (char c : run) {
      if (c == '%') {
        escaped += "\\%";
      } else {
        escaped.push_back(c);
      }
    }
    std::string spaced;
    // input text takes %s for a space, so "a b" is sent as a%sb.
    for (char c : escaped) {
      if (c == ' ') {
        spaced += "%s";
      } else {
        spaced.push_back(c);
      }
    }
    CmdOutput r = shell(ctx, s, {"input", "text", spaced});
    if (!r.status) return Fail(Wrap(r.status.error(), "devices: the text could not be typed"));
    return OkStatus();
  };
  std::string run;
  for (char c : text) {
    // Android's codes for enter, tab and delete; 0 marks an ordinary character.
    const int code = c == '\n' ? 66 : c == '\t' ? 61 : c == '\b' ? 67 : 0;
    if (code == 0) {
      run.push_back(c);
      continue;
    }
    TRY(typeRun(run));
    run.clear();
    TRY(live ? live->pressKey(code) : key(ctx, s, code));
  }
  return typeRun(run);
}

// Turns the phone by a quarter, after saving its owner's rotation settings on the first turn.
// Later turns must not save again, or giveBack would restore a rotation that was set here.
Status android::turnPhone(const Context& ctx, const std::string& serial) {
  bool remembered = false;
  {
    MutexLock lock(pmu_);
    remembered = rotated_.contains(serial);
  }
  CmdOutput user = shell(ctx, serial, {"settings", "get", "system", "user_rotation"});
  if (!remembered) {
    CmdOutput autoRotate = shell(ctx, serial, {"settings", "get", "system", "accelerometer_rotation"});
    // If the present setting can't be read it couldn't be given back, so the phone is left as it
    // is.
    if (!autoRotate.status) return autoRotate.status;
    MutexLock lock(pmu_);
    // try_emplace keeps an entry that another call stored in the meantime, since that one was read
    // earlier.
    rotated_.try_emplace(serial, rotation{.autoRotate = std::string(TrimSpace(autoRotate.out)),
                                          .user = std::string(TrimSpace(user.out))});
  }
  // The device follows user_rotation only while automatic rotation is off, so this goes first.
  TRY(shell(ctx, serial, {"settings", "put", "system", "accelerometer_rotation", "0"}).status);
  const int now = user.status ? whole(user.out).value_or(0) : 0;
  // Rotations count quarter turns from 0 to 3, so 3 is followed by 0. An unreadable value counts
  // as 0.
  return shell(ctx, serial, {"settings", "put", "system", "user_rotation", std::to_string((now + 1) % 4)})
      .status;
}

// Takes the saved settings out of the map before it sends them, so a second call does nothing and
// the next turn saves afresh. Without a saved entry the phone was never turned and no command
// runs.
void android::giveBack(const std::string& serial) {
  std::optional<rotation> r;
  {
    MutexLock lock(pmu_);
    if (auto it = rotated_.find(serial); it != rotated_.end()) {
      r = it->second;
      rotated_.erase(it);
    }
  }
  if (!r) return;
  auto [limit, cancel] = WithTimeout(Context::Background(), kCommandLimit, clock());
  // A value that wasn't a number, such as null or an empty answer, is skipped and not written
  // back. The rotation is restored before automatic rotation, which may then take over.
  if (auto u = whole(r->user))
    (void)shell(limit, serial, {"settings", "put", "system", "user_rotation", std::to_string(*u)});
  if (auto a = whole(r->autoRotate)) {
    (void)shell(limit, serial, {"settings", "put", "system", "accelerometer_rotation", std::to_string(*a)});
  }
  cancel();
}

// Rotation goes by settings, the other buttons by key codes through the open scrcpy screen or adb.
// An emulator's former rotation isn't saved, as only a phone is given its own back.
Status android::press(const Context& ctx, const std::string& id, const std::shared_ptr<devices::screen>& open,
                      const std::string& button) {
  const std::string s = TRY(serial(ctx, id));
  if (button == "rotate") {
    if (isPhone(id)) return turnPhone(ctx, s);
    CmdOutput user = shell(ctx, s, {"settings", "get", "system", "user_rotation"});
    const int now = user.status ? whole(user.out).value_or(0) : 0;
    TRY(shell(ctx, s, {"settings", "put", "system", "accelerometer_rotation", "0"}).status);
    return shell(ctx, s, {"settings", "put", "system", "user_rotation", std::to_string((now + 1) % 4)})
        .status;
  }
  auto it = buttonCodes().find(button);
  if (it == buttonCodes().end()) return Fail(sentence(kErrNoButton));
  if (auto* live = dynamic_cast<scrcpyScreen*>(open.get())) return live->pressKey(it->second);
  return key(ctx, s, it->second);
}

// Each of two rounds first starts the app's resolved launcher activity and then falls back to
// monkey, which finds the activity by package. The pause between the rounds gives a device that
// isn't ready yet a second chance.
Status android::launch(const Context& ctx, const std::string& id, const std::string& app) {
  const std::string s = TRY(serial(ctx, id));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !clock().Sleep(ctx, kLaunchRetry)) return Fail(ctx.Err().error());
    CmdOutput resolved = shell(
        ctx, s,
        {"cmd", "package", "resolve-activity", "--brief", "-c", "android.intent.category.LAUNCHER", app});
    const std::string component = resolved.status ? launcherActivity(resolved.out, app) : "";
    if (!component.empty()) {
      CmdOutput started = shell(ctx, s, {"am", "start", "-n", component});
      // am can report an error in its output and still exit with success, so both are checked.
      if (started.status && started.out.find("Error") == std::string::npos) return OkStatus();
    }
    CmdOutput monkey = shell(ctx, s, {"monkey", "-p", app, "-c", "android.intent.category.LAUNCHER", "1"});
    // Judged by the output alone: one injected event means that the app was opened.
    if (monkey.out.find("Events injected: 1") != std::string::npos) return OkStatus();
  }
  return Failf("devices: the app {} did not open; is it installed?", app);
}

Status android::openURL(const Context& ctx, const std::string& id, const std::string& address) {
  const std::string s = TRY(serial(ctx, id));
  // shell quotes the address, so an & in its query stays part of it and doesn't end the command on
  // the device.
  CmdOutput r = shell(ctx, s, {"am", "start", "-a", "android.intent.action.VIEW", "-d", address});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the address did not open"));
  return OkStatus();
}

// The path is checked before adb is called. It must be absolute, so it can't be read as an option
// or depend on the working directory; -r replaces an installed app and keeps its data.
Status android::install(const Context& ctx, const std::string& id, const std::string& path) {
  if (!path.starts_with("/") || !path.ends_with(".apk")) return Fail(sentence(kErrNotApk));
  const std::string s = TRY(serial(ctx, id));
  CmdOutput r = run(ctx, {"-s", s, "install", "-r", path});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the app was not installed"));
  return OkStatus();
}

Result<toolResult> android::tool(const Context& ctx, const std::string& id, const ToolCall& call,
                                 const screenOpener&) {
  // The shared tools call back into this object for serials and commands, so their words get the
  // same quoting as those sent from here.
  return androidTool(ctx, *this, id, call);
}

Result<std::string> android::logs(const Context& ctx, const std::string& id, const std::string& app,
                                  int lines) {
  return androidLogs(ctx, *this, id, app, lines);
}

std::function<std::string(const std::string&)> getenvOf(const Options& o) {
  return o.Getenv ? o.Getenv : osGetenv;
}

// Returns the first match in the order of PATH. Empty entries, which a shell would read as the
// current directory, are skipped, and no match gives an empty string.
std::string onPath(const Options& o, const std::string& name) {
  const std::string path = getenvOf(o)("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && o.Exec->Exists(dir + "/" + name)) return dir + "/" + name;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::unique_ptr<backend> New(const Options& o) { return New(o, scrcpyPins{}); }

// Programs are looked for in the SDK directories first and on PATH after that. Without adb there
// is no back-end and the result is null, which callers must check. Without the emulator program
// only listing and starting AVDs is lost.
std::unique_ptr<backend> New(const Options& o, const scrcpyPins& pins) {
  const auto getenv = getenvOf(o);
  const std::string home = o.Home.empty() ? HomeDir() : o.Home;
  android::paths p;
  p.avdHome = home + "/.android/avd";
  if (std::string v = getenv("ANDROID_AVD_HOME"); !v.empty()) p.avdHome = v;
  const auto dirs = sdkDirs(getenv, home);
  auto find = [&](const std::string& sub, const std::string& name) -> std::string {
    for (const std::string& d : dirs) {
      if (o.Exec->Exists(d + "/" + sub)) return d + "/" + sub;
    }
    return onPath(o, name);
  };
  p.adb = find("platform-tools/adb", "adb");
  if (p.adb.empty()) return nullptr;
  p.emulator = find("emulator/emulator", "emulator");
  // The server finder fetches and runs files: only with the system's own
  // runner.
  android::serverFinder server;
  // With any other runner the finder stays empty, and screen then uses screenshots.
  if (dynamic_cast<OS*>(o.Exec.get())) server = scrcpyFinder(o, pins);
  return std::make_unique<android>(o, std::move(p), parseSerials(getenv("VARNEL_ADB_SERIALS")),
                                   std::move(server));
}

backendMaker Maker() { return Maker(scrcpyPins{}); }

// The pins are copied into the function, which may be called long after the argument is gone. It
// can return null, as New does.
backendMaker Maker(const scrcpyPins& pins) {
  return {.platform = std::string(kAndroid), .make = [pins](const Options& o) { return New(o, pins); }};
}

}  // namespace varnel::devices::androidsdk
