// Design frames drawn to PNG pictures: with a Chrome-family browser found
// on the computer, run headless once per picture, or with the downloaded
// Riradur browser driven over the DevTools protocol. Both engines share one
// page policy (inline scripts and styles, and the CDN hosts below, nothing
// else), the size limits, the time limit and the people's sentences.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::desktop::framerender {

// The hosts a frame may load scripts, styles and fonts from, in the order
// every list of them is written (the policy, the resolver rules, the
// proxy's refusal). A build setting: VARNEL_FRAME_CDN_HOSTS.
const std::array<std::string, 3>& CdnHosts();

inline constexpr int kMaxSide = 4000;
inline constexpr Duration kLimit = seconds(45);
inline constexpr size_t kMaxPicture = 8'388'608;

// The renderer the Desktop core chose: Engine "riradur" (exactly) draws
// with Riradur at Bin, anything else with the browser at Bin.
struct Hub {
  std::string Engine;
  std::string Bin;
  Result<std::string> Render(const Context& ctx, std::string_view html, int width, int height,
                             bool dark) const;
};

// The frame name's file-name slug.
std::string Slug(std::string_view name);
// VARNEL_CHROME when it names an existing path that is not a folder.
std::string FromEnv();
// A Chrome-family browser on this computer; "" when there is none.
std::string Find();

// Draws `html` with the Chrome-family browser at `browser`.
Result<std::string> Render(const Context& ctx, const std::string& browser, std::string_view html, int width,
                           int height, bool dark);
// Draws `html` with the Riradur program at `bin`.
Result<std::string> RenderRiradur(const Context& ctx, const std::string& bin, std::string_view html,
                                  int width, int height, bool dark);

// ---- shared by both engines (exposed for tests) ----

// The Content-Security-Policy of every frame.
std::string Policy();
// "<!doctype html>" and the policy's meta element; the frame follows it.
std::string PolicyHeader();
// A side clamped to 1..4000.
int Clamp(int side);
// The outer page of the Chrome path: the framed document in a sandboxed
// iframe's srcdoc.
std::string OuterPage(std::string_view html);
// The browser's arguments for one picture, in order.
std::vector<std::string> ChromeArgs(const std::string& folder, int width, int height, bool dark);

// Render under another time limit.
Result<std::string> renderWithin(const Context& ctx, Duration limit, const std::string& browser,
                                 std::string_view html, int width, int height, bool dark);

// The sentences people see.
std::string TookTooLong(std::string_view engine_word, Duration limit);
inline constexpr char kTooBig[] = "The picture is over 8 MB; make the frame smaller.";

}  // namespace varnel::desktop::framerender
