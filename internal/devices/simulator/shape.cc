/*
 * Works out the screen size and corner radius of a simulator device type from the PDF mask in its
 * bundle. ios::simShape finds the bundle through simctl, reads the mask's name from profile.plist
 * and hands the PDF's bytes to maskShape, which collects path end points and takes the radius from
 * where the straight sides begin. The bundle table and the results are members guarded by mu_,
 * which is held around their use and not while commands run.
 */
#include <re2/re2.h>
#include <zlib.h>

#include <charconv>
#include <cmath>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/devices/simulator/ios.h"

namespace varnel::devices::simulator {
namespace {

constexpr size_t kMostContent = 1 << 20;
// Where a continuous-curvature corner's straight edge ends, in radii.
constexpr double kCurveStart = 1.528;
constexpr double kEdge = 0.01;

// Each call allocates an RE2 that is never freed, so callers keep the reference in a
// function-local static and compile each expression once.
const RE2& pattern(const char* text) {
  // PDF bytes are not UTF-8.
  static const RE2::Options opts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  return *new RE2(text, opts);
}

// Checks the two-byte zlib header: method 8 in the low four bits, a window size of at most 7 above
// them, and the pair as a big-endian number divisible by 31. For 0x78 0x9c that is 30876 = 31 *
// 996.
bool zlibStart(std::string_view b) {
  if (b.size() < 2) return false;
  const auto c0 = static_cast<unsigned char>(b[0]), c1 = static_cast<unsigned char>(b[1]);
  return (c0 & 0x0f) == 8 && (c0 >> 4) <= 7 && ((c0 << 8) | c1) % 31 == 0;
}

// At most kMostContent bytes of the inflated stream; none on a broken one.
std::optional<std::string> inflateSome(std::string_view in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out(kMostContent, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (z.avail_out > 0) {
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;
    if (z.avail_in == 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  const size_t got = out.size() - z.avail_out;
  inflateEnd(&z);
  // A full buffer is accepted even though the stream has not ended, so a long drawing is cut at
  // the limit. Stopping with room left means broken or truncated input.
  if (rc != Z_STREAM_END && z.avail_out > 0) return std::nullopt;
  out.resize(got);
  return out;
}

// from_chars takes no leading plus, so it is dropped first. The whole field must be a number: "12"
// parses, "12x" does not.
std::optional<double> number(std::string_view f) {
  if (f.starts_with("+")) f.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  return v;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<Shape> maskShape(std::string_view pdf) {
  static const RE2& streamRe = pattern(R"((?s)stream\r?\n(.*?)\r?\nendstream)");
  static const RE2& boxRe = pattern(R"(/MediaBox \[\s*0 0 ([0-9.]+) ([0-9.]+)\s*\])");
  re2::StringPiece piece;
  if (!RE2::PartialMatch(re2::StringPiece(pdf.data(), pdf.size()), streamRe, &piece)) return std::nullopt;
  const std::string_view raw(piece.data(), piece.size());
  std::string content;
  if (zlibStart(raw)) {
    auto inflated = inflateSome(raw);
    if (!inflated) return std::nullopt;
    content = std::move(*inflated);
  } else {
    content = std::string(raw);
  }

  std::vector<std::pair<double, double>> ends;
  std::vector<double> nums;
  size_t i = 0;
  while (i < content.size()) {
    while (i < content.size() && space(content[i])) ++i;
    size_t j = i;
    while (j < content.size() && !space(content[j])) ++j;
    if (j == i) break;
    std::string_view field(content.data() + i, j - i);
    i = j;
    if (auto v = number(field)) {
      nums.push_back(*v);
      continue;
    }
    // Operands come before their operator, and the last two are the point where m, l or c ends:
    // "10 20 30 40 50 60 c" adds (50, 60). Other operators only clear the operands.
    if ((field == "m" || field == "l" || field == "c") && nums.size() >= 2) {
      ends.emplace_back(nums[nums.size() - 2], nums[nums.size() - 1]);
    }
    nums.clear();
  }

  std::string ws, hs;
  if (!RE2::PartialMatch(re2::StringPiece(pdf.data(), pdf.size()), boxRe, &ws, &hs)) return std::nullopt;
  auto W = number(ws), H = number(hs);
  if (!W || !H || *W < 1 || *H < 1) return std::nullopt;

  std::optional<double> corner;
  for (auto [x, y] : ends) {
    const bool side = std::abs(x) <= kEdge || std::abs(x - *W) <= kEdge;
    if (!side || !(y > kEdge && y < *H - kEdge)) continue;
    // With a height of 874, side points at y = 84.04 and y = 789.96 both lie 84.04 from the nearer
    // end. The smallest distance wins.
    const double m = std::min(y, *H - y);
    if (!corner || m < *corner) corner = m;
  }
  // 84.04 / 1.528 = 55, kept to one decimal place. Without a side point the radius is 0.
  return Shape{.width = static_cast<int>(std::round(*W)),
               .height = static_cast<int>(std::round(*H)),
               .radius = std::round(corner.value_or(0) / kCurveStart * 10) / 10};
}

// The result is stored even when it is nullopt, so a device type that could not be measured is not
// tried again. Two callers may measure the same type at once; both then store their result.
std::optional<Shape> ios::simShape(const Context& ctx, const std::string& deviceType) {
  bool haveTypes = false;
  std::string bundle;
  {
    MutexLock lock(mu_);
    if (auto it = shapes_.find(deviceType); it != shapes_.end()) return it->second;
    haveTypes = types_.has_value();
  }
  if (!haveTypes) {
    std::map<std::string, std::string> table;
    CmdOutput r = simctl(ctx, {"list", "-j", "devicetypes"});
    if (r.status) {
      if (auto v = ParseJson(r.out); v && v->is_object()) {
        if (const auto* list = v->as_object().if_contains("devicetypes"); list && list->is_array()) {
          for (const auto& t : list->as_array()) {
            if (!t.is_object()) continue;
            const auto* id = t.as_object().if_contains("identifier");
            const auto* path = t.as_object().if_contains("bundlePath");
            if (id && id->is_string() && path && path->is_string()) {
              table[std::string(id->as_string())] = std::string(path->as_string());
            }
          }
        }
      }
    }
    // An empty table is stored too after a failed listing, which is what lets the lookup below
    // dereference types_.
    MutexLock lock(mu_);
    types_ = std::move(table);
  }
  {
    MutexLock lock(mu_);
    if (auto it = types_->find(deviceType); it != types_->end()) bundle = it->second;
  }
  auto measure = [&]() -> std::optional<Shape> {
    if (bundle.empty()) return std::nullopt;
    const std::string resources = bundle + "/Contents/Resources";
    CmdOutput profile = o_.Exec->Output(ctx, std::nullopt, paths_.Plutil,
                                        {"-convert", "json", "-o", "-", resources + "/profile.plist"});
    if (!profile.status) return std::nullopt;
    auto v = ParseJson(profile.out);
    if (!v || !v->is_object()) return std::nullopt;
    const auto* mask = v->as_object().if_contains("framebufferMask");
    if (!mask || !mask->is_string()) return std::nullopt;
    const std::string name(mask->as_string());
    // The name becomes part of a path, so one with a separator is refused.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) return std::nullopt;
    auto pdf = ReadFile(resources + "/" + name + ".pdf");
    if (!pdf) return std::nullopt;
    return maskShape(*pdf);
  };
  std::optional<Shape> shape = measure();
  MutexLock lock(mu_);
  shapes_[deviceType] = shape;
  return shape;
}

}  // namespace varnel::devices::simulator
