// The properties every decoder target checks, over any record type:
//   decode, encode, decode again: the second decode takes the first
//   encoding, and encoding it again writes the same text (and, where the
//   record compares, gives the same record);
//   a raw member holds exactly the source text of its key's value.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/record.h"
#include "testing/fuzz/driver.h"
#include "testing/fuzz/gojson.h"

namespace varnel::fuzz {

// Lone surrogates, invalid UTF-8, numbers out of range or read inexactly,
// times moved out of range by their offset, negative zero and keys with
// invalid UTF-8 were all found here once and are mended: any of them is a
// fault again.

inline Finding Broke(std::string property, std::string detail, std::string known = "") {
  return Finding{std::move(property), std::move(detail), std::move(known)};
}

// Checks the round trip of `input` through the record T with `encode` as
// the writer (the generic one, or a file's own form). A text T refuses is
// no finding: outside input may be anything.
template <typename T, typename Encode>
std::optional<Finding> RoundTripWith(std::string_view input, Encode encode) {
  Result<T> first = DecodeJson<T>(input);
  if (!first) return std::nullopt;
  const std::string name(RecordName<T>());
  Result<std::string> text = encode(*first);
  if (!text) return Broke("decode then encode", name + ": " + text.error().message());
  Result<T> second = DecodeJson<T>(*text);
  if (!second) {
    return Broke("decode takes its own encoding",
                 name + ": " + second.error().message() + " on " + Quote(*text));
  }
  Result<std::string> again = encode(*second);
  if (!again || *again != *text) {
    return Broke("decode is stable", name + ": " + Quote(*text) + " encodes again as " +
                                         (again ? Quote(*again) : again.error().message()));
  }
  if constexpr (std::equality_comparable<T>) {
    if (!(*first == *second)) return Broke("decode is stable", name + ": the record read back differs");
  }
  return std::nullopt;
}

template <typename T>
std::optional<Finding> RoundTrip(std::string_view input) {
  return RoundTripWith<T>(input, [](const T& v) { return TryEncodeJson(v); });
}

// A raw member read from `input` holds the exact source text of the member
// `key` that Go would keep (the last of that name), or nothing when the key
// is absent or null.
inline std::optional<Finding> RawIsSource(std::string_view input, std::string_view key, const RawJson& raw) {
  const GoReading go = ReadAsGo(input);
  if (!go.valid) return std::nullopt;
  bool found = false;
  const std::string_view source = LastMember(go, key, found);
  const std::string_view want = (!found || source == "null") ? std::string_view() : source;
  if (raw.text != want && !(raw.text == "null" && want.empty())) {
    return Broke(
        "raw members equal their key's text",
        "\"" + std::string(key) + "\" read as " + Quote(raw.text) + ", the source holds " + Quote(want));
  }
  return std::nullopt;
}

// The record a message's data holds, by the message's type or kind.
using DataChecks =
    std::map<std::string, std::function<std::optional<Finding>(std::string_view)>, std::less<>>;

// Checks `data` with the check of its message's type; data of a type with
// no record here, and absent data, pass.
inline std::optional<Finding> CheckData(const DataChecks& checks, const std::string& type,
                                        const RawJson& data) {
  auto it = checks.find(type);
  if (it == checks.end() || data.empty()) return std::nullopt;
  std::optional<Finding> f = it->second(data.text);
  if (f) f->detail = "the data of \"" + type + "\": " + f->detail;
  return f;
}

// The first finding of several checks.
template <typename... Checks>
std::optional<Finding> First(Checks&&... checks) {
  std::optional<Finding> found;
  ((found = found ? found : checks()), ...);
  return found;
}

// The targets' checks.
std::optional<Finding> CheckJson(std::string_view input);
std::optional<Finding> CheckFrame(std::string_view input);
std::optional<Finding> CheckEvent(std::string_view input);
std::optional<Finding> CheckShellLine(std::string_view input);
std::optional<Finding> CheckSettings(std::string_view input);
std::optional<Finding> CheckChiefPackage(std::string_view input);
std::optional<Finding> CheckSession(std::string_view input);

}  // namespace varnel::fuzz
