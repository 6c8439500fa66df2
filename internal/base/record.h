// Wire records: a struct declares its JSON fields once, in its table's order,
// and one generic encoder and decoder walk that declaration.
//
//   struct State {
//     std::string state;
//     std::string work_dir;
//     std::optional<bool> lent;
//   };
//   VARNEL_RECORD(State, FIELD(state), FIELD_OMIT(work_dir), FIELD(lent));
//
// VARNEL_RECORD goes at namespace scope, in the struct's own namespace.
// Members are named as their JSON keys; FIELD_AS / FIELD_OMIT_AS give a key
// that cannot be a C++ name ("default").
//
// Omit rules:
//   FIELD       always written.
//   FIELD_OMIT  left out when false, 0, empty text, empty list or table, empty
//               Bytes or RawJson, the zero time, a nested record that writes
//               as {}, or a hand-written form whose JSON is one of those.
//   std::optional<T> members are left out when they hold nothing, whatever
//               the rule, and written when they hold a value, even false.
//
// Member types: std::string, bool, integers, double, Bytes (base64 text),
// std::chrono::system_clock::time_point (RFC 3339 text, as Go writes times),
// RawJson (kept as its exact text), nested records, std::vector<T>,
// std::map<std::string, T> (keys sorted), OrderedTable<T> (keys in the order
// received), std::optional<T>, boost::json::value.
//
// Reading: unknown keys are ignored, null reads as the empty value (an empty
// list, an absent optional), a wrong JSON kind for a known key is an error
// naming the key ("key \"agents\": expected a list"). Nothing throws.
//
// A record that needs a hand-written form (a polymorphic field) declares, in
// its own namespace, both
//   boost::json::value ToJson(const T&);
//   Status FromJson(const boost::json::value&, T&);
// and the walker uses them wherever T appears. Code in that namespace then
// calls the generic ones qualified (varnel::ToJson), since its own ToJson
// hides them.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/random.h"

namespace varnel {

// A JSON value kept as its exact text. Empty means absent.
struct RawJson {
  std::string text;

  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Bytes written as standard base64 text with padding.
struct Bytes : std::string {
  using std::string::string;
  Bytes() = default;
  explicit Bytes(std::string s) : std::string(std::move(s)) {}
};

// A table whose keys keep the order they were received or added in.
template <typename T>
struct OrderedTable {
  std::vector<std::pair<std::string, T>> items;

  bool empty() const { return items.empty(); }
  friend bool operator==(const OrderedTable&, const OrderedTable&) = default;
};

namespace record {

enum class Omit { kNever, kEmpty };

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*member;
  Omit omit;
};

template <typename C, typename M>
constexpr Field<C, M> MakeField(std::string_view key, M C::*member, Omit omit) {
  return Field<C, M>{key, member, omit};
}

// Stops ordinary lookup so that only the hooks of the record's own
// namespace are found by the detection below.
void ToJson() = delete;
void FromJson() = delete;
void VarnelRecordFields() = delete;
void VarnelRecordName() = delete;

template <typename T>
concept Declared = requires(const T* p) {
  VarnelRecordFields(p);
};

template <typename T>
concept Custom = requires(const T& t, T& out, const boost::json::value& v) {
  { ToJson(t) } -> std::same_as<boost::json::value>;
  { FromJson(v, out) } -> std::same_as<Status>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T, typename L, typename A>
struct IsMap<std::map<std::string, T, L, A>> : std::true_type {};
template <typename T>
struct IsTable : std::false_type {};
template <typename T>
struct IsTable<OrderedTable<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept TimePoint = std::same_as<T, std::chrono::system_clock::time_point>;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <typename T>
std::string_view NameOf() {
  if constexpr (Declared<T>) {
    return VarnelRecordName(static_cast<const T*>(nullptr));
  } else {
    return "value";
  }
}

// ---- encoding to text ----

struct Writer {
  std::string text;
  // Set when a value had no JSON form (NaN) and was written as null.
  bool unwritable = false;
};

template <typename T>
void Append(Writer& w, const T& v);
template <typename M>
bool Skip(const M& m, Omit omit);

template <typename T>
void AppendRecord(Writer& w, const T& v) {
  w.text.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if (Skip(m, f.omit)) return;
              if (!first) w.text.push_back(',');
              first = false;
              json_detail::AppendString(w.text, f.key);
              w.text.push_back(':');
              Append(w, m);
            }(),
            ...);
      },
      VarnelRecordFields(static_cast<const T*>(nullptr)));
  w.text.push_back('}');
}

// Whether a member is left out under its rule.
template <typename M>
bool Skip(const M& m, Omit omit) {
  if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if (omit == Omit::kNever) {
    return false;
  } else if constexpr (std::same_as<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == 0;
  } else if constexpr (std::same_as<M, boost::json::value>) {
    return m.is_null();
  } else if constexpr (TimePoint<M>) {
    return m == M{};
  } else if constexpr (Custom<M>) {
    return json_detail::IsEmptyValue(ToJson(m));
  } else if constexpr (Declared<M>) {
    Writer probe;
    Append(probe, m);
    return probe.text == "{}";
  } else {
    return m.empty();
  }
}

template <typename T>
void Append(Writer& w, const T& v) {
  std::string& out = w.text;
  if constexpr (Custom<T>) {
    if (!json_detail::AppendValue(out, ToJson(v))) w.unwritable = true;
  } else if constexpr (Declared<T>) {
    AppendRecord(w, v);
  } else if constexpr (std::same_as<T, RawJson>) {
    out += v.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (std::same_as<T, Bytes>) {
    json_detail::AppendString(out, Base64Encode(v));
  } else if constexpr (std::same_as<T, std::string>) {
    json_detail::AppendString(out, v);
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    out += std::to_string(v);
  } else if constexpr (std::floating_point<T>) {
    if (!json_detail::AppendDouble(out, static_cast<double>(v))) w.unwritable = true;
  } else if constexpr (TimePoint<T>) {
    json_detail::AppendTime(out, v);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    if (!json_detail::AppendValue(out, v)) w.unwritable = true;
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Append(w, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Append(w, v[i]);
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value || IsTable<T>::value) {
    out.push_back('{');
    bool first = true;
    const auto& items = [&]() -> const auto& {
      if constexpr (IsTable<T>::value) {
        return v.items;
      } else {
        return v;
      }
    }
    ();
    for (const auto& [key, item] : items) {
      if (!first) out.push_back(',');
      first = false;
      json_detail::AppendString(out, key);
      out.push_back(':');
      Append(w, item);
    }
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with VARNEL_RECORD");
  }
}

// ---- encoding to a value ----

template <typename T>
boost::json::value Build(const T& v) {
  if constexpr (Custom<T>) {
    return ToJson(v);
  } else if constexpr (Declared<T>) {
    boost::json::object obj;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (!Skip(m, f.omit)) obj[f.key] = Build(m);
              }(),
              ...);
        },
        VarnelRecordFields(static_cast<const T*>(nullptr)));
    return obj;
  } else if constexpr (std::same_as<T, RawJson>) {
    if (v.empty()) return nullptr;
    auto parsed = ParseJson(v.text);
    return parsed ? std::move(*parsed) : boost::json::value(nullptr);
  } else if constexpr (std::same_as<T, Bytes>) {
    return boost::json::string(Base64Encode(v));
  } else if constexpr (std::same_as<T, std::string>) {
    return boost::json::string(v);
  } else if constexpr (std::same_as<T, bool>) {
    return v;
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (Integer<T>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::floating_point<T>) {
    return static_cast<double>(v);
  } else if constexpr (TimePoint<T>) {
    std::string text;
    json_detail::AppendTime(text, v);
    return boost::json::string(text.substr(1, text.size() - 2));
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? Build(*v) : boost::json::value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    boost::json::array arr;
    arr.reserve(v.size());
    for (const auto& item : v) arr.push_back(Build(item));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    boost::json::object obj;
    for (const auto& [key, item] : v) obj[key] = Build(item);
    return obj;
  } else if constexpr (IsTable<T>::value) {
    boost::json::object obj;
    for (const auto& [key, item] : v.items) obj[key] = Build(item);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with VARNEL_RECORD");
  }
}

// ---- decoding ----

Error KindError(std::string_view want);
Error KeyError(std::string_view key, Error cause);
Error ItemError(size_t index, Error cause);
Result<std::int64_t> ReadSigned(const boost::json::value& v);
Result<std::uint64_t> ReadUnsigned(const boost::json::value& v);

// Whether reading T needs the source text of its value: only RawJson
// members, at any depth, keep it; for every other type the text is not
// looked at again, so no member is scanned twice.
template <typename T>
struct NeedsSource;
template <typename Tuple>
struct AnyFieldNeedsSource;
template <typename... C, typename... M>
struct AnyFieldNeedsSource<std::tuple<Field<C, M>...>> : std::bool_constant<(NeedsSource<M>::value || ...)> {
};
template <typename T>
struct NeedsSource : std::bool_constant<[] {
  if constexpr (std::same_as<T, RawJson>) {
    return true;
  } else if constexpr (Custom<T>) {
    return false;
  } else if constexpr (Declared<T>) {
    return AnyFieldNeedsSource<decltype(VarnelRecordFields(static_cast<const T*>(nullptr)))>::value;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return NeedsSource<typename T::value_type>::value;
  } else if constexpr (IsMap<T>::value) {
    return NeedsSource<typename T::mapped_type>::value;
  } else if constexpr (IsTable<T>::value) {
    return NeedsSource<typename decltype(T::items)::value_type::second_type>::value;
  } else {
    return false;
  }
}()> {};

// Reads `v` into `out`. `src` is the exact source text of `v` when it is
// known (decoding from text) and T needs it, else empty; RawJson members
// take it verbatim.
template <typename T>
Status Read(const boost::json::value& v, std::string_view src, T& out) {
  if constexpr (Custom<T>) {
    if (v.is_null()) return OkStatus();
    return FromJson(v, out);
  } else if constexpr (std::same_as<T, RawJson>) {
    if (v.is_null()) {
      out.text.clear();
    } else if (!src.empty()) {
      out.text.assign(src);
    } else {
      out.text = WriteJson(v);
    }
    return OkStatus();
  } else if constexpr (std::same_as<T, boost::json::value>) {
    out = v;
    return OkStatus();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return OkStatus();
    }
    typename T::value_type item{};
    TRY(Read(v, src, item));
    out = std::move(item);
    return OkStatus();
  } else {
    // Null leaves a plain value at its zero, as Go's reader does.
    if (v.is_null()) {
      out = T{};
      return OkStatus();
    }
    if constexpr (Declared<T>) {
      const boost::json::object* obj = v.if_object();
      if (!obj) return std::unexpected(KindError("an object"));
      const json_detail::MemberIndex members(NeedsSource<T>::value ? src : std::string_view());
      Status st = OkStatus();
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!st) return;
                  const boost::json::value* item = obj->if_contains(f.key);
                  if (!item) return;
                  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                  std::string_view item_src =
                      NeedsSource<M>::value ? members.Find(f.key) : std::string_view();
                  Status r = Read(*item, item_src, out.*(f.member));
                  if (!r) st = std::unexpected(KeyError(f.key, std::move(r).error()));
                }(),
                ...);
          },
          VarnelRecordFields(static_cast<const T*>(nullptr)));
      return st;
    } else if constexpr (std::same_as<T, Bytes>) {
      const boost::json::string* s = v.if_string();
      if (!s) return std::unexpected(KindError("base64 text"));
      auto bytes = Base64Decode(std::string_view(s->data(), s->size()));
      if (!bytes) return std::unexpected(bytes.error());
      out = Bytes(std::move(*bytes));
      return OkStatus();
    } else if constexpr (std::same_as<T, std::string>) {
      const boost::json::string* s = v.if_string();
      if (!s) return std::unexpected(KindError("text"));
      out.assign(s->data(), s->size());
      return OkStatus();
    } else if constexpr (std::same_as<T, bool>) {
      const bool* b = v.if_bool();
      if (!b) return std::unexpected(KindError("a boolean"));
      out = *b;
      return OkStatus();
    } else if constexpr (Integer<T> && std::is_signed_v<T>) {
      std::int64_t n = TRY(ReadSigned(v));
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        return Failf("number {} out of range", n);
      out = static_cast<T>(n);
      return OkStatus();
    } else if constexpr (Integer<T>) {
      std::uint64_t n = TRY(ReadUnsigned(v));
      if (n > std::numeric_limits<T>::max()) return Failf("number {} out of range", n);
      out = static_cast<T>(n);
      return OkStatus();
    } else if constexpr (std::floating_point<T>) {
      if (!v.is_number()) return std::unexpected(KindError("a number"));
      out = static_cast<T>(v.to_number<double>());
      return OkStatus();
    } else if constexpr (TimePoint<T>) {
      const boost::json::string* s = v.if_string();
      if (!s) return std::unexpected(KindError("a time"));
      out = TRY(json_detail::ParseTime(std::string_view(s->data(), s->size())));
      return OkStatus();
    } else if constexpr (IsVector<T>::value) {
      const boost::json::array* arr = v.if_array();
      if (!arr) return std::unexpected(KindError("a list"));
      std::vector<std::string_view> items;
      if (NeedsSource<T>::value && !src.empty()) items = json_detail::ArrayItems(src);
      T result;
      // The list's length is the sender's to choose: room for a few bytes
      // of text per item can be a thousand times that in records, so room
      // is made only as items actually decode.
      result.reserve(std::min<size_t>(arr->size(), 64));
      for (size_t i = 0; i < arr->size(); ++i) {
        typename T::value_type item{};
        Status r = Read((*arr)[i], i < items.size() ? items[i] : std::string_view(), item);
        if (!r) return std::unexpected(ItemError(i, std::move(r).error()));
        result.push_back(std::move(item));
      }
      out = std::move(result);
      return OkStatus();
    } else if constexpr (IsMap<T>::value || IsTable<T>::value) {
      const boost::json::object* obj = v.if_object();
      if (!obj) return std::unexpected(KindError("a table"));
      const json_detail::MemberIndex members(NeedsSource<T>::value ? src : std::string_view());
      T result;
      if constexpr (IsTable<T>::value) result.items.reserve(obj->size());
      for (const auto& kv : *obj) {
        std::string key(kv.key());
        std::string_view item_src = members.Find(key);
        if constexpr (IsTable<T>::value) {
          typename decltype(result.items)::value_type::second_type item{};
          Status r = Read(kv.value(), item_src, item);
          if (!r) return std::unexpected(KeyError(key, std::move(r).error()));
          result.items.emplace_back(std::move(key), std::move(item));
        } else {
          typename T::mapped_type item{};
          Status r = Read(kv.value(), item_src, item);
          if (!r) return std::unexpected(KeyError(key, std::move(r).error()));
          result[std::move(key)] = std::move(item);
        }
      }
      out = std::move(result);
      return OkStatus();
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form: declare it with VARNEL_RECORD");
    }
  }
}

}  // namespace record

// The record's compact JSON text, keys in declaration order. A number with
// no JSON form (NaN, infinity) is written as null.
template <typename T>
std::string EncodeJson(const T& v) {
  record::Writer w;
  record::Append(w, v);
  return std::move(w.text);
}

// The same, but a number with no JSON form is an error, as Go's Marshal
// makes it.
template <typename T>
Result<std::string> TryEncodeJson(const T& v) {
  record::Writer w;
  record::Append(w, v);
  if (w.unwritable) return Failf("json: unsupported value: a number that is not finite");
  return std::move(w.text);
}

// The same laid out as Go's json.MarshalIndent(v, "", "  ") lays it out.
template <typename T>
std::string EncodeJsonIndent(const T& v) {
  auto indented = IndentJson(EncodeJson(v));
  return indented ? std::move(*indented) : EncodeJson(v);
}

template <typename T>
boost::json::value ToJson(const T& v) {
  return record::Build(v);
}

// Decodes a JSON text; raw members keep their exact source text.
template <typename T>
Result<T> DecodeJson(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  T out{};
  TRY(record::Read(*parsed, record::NeedsSource<T>::value ? text : std::string_view(), out));
  return out;
}

template <typename T>
Result<T> FromJson(const boost::json::value& v) {
  T out{};
  TRY(record::Read(v, std::string_view(), out));
  return out;
}

// The name given to VARNEL_RECORD, for messages ("decode Hello").
template <typename T>
std::string_view RecordName() {
  return record::NameOf<T>();
}

}  // namespace varnel

#define VARNEL_RECORD(Type, ...)                                                             \
  [[maybe_unused]] inline auto VarnelRecordFields(const Type*) {                             \
    using VarnelSelf [[maybe_unused]] = Type;                                                \
    return ::std::make_tuple(__VA_ARGS__);                                                   \
  }                                                                                          \
  [[maybe_unused]] inline ::std::string_view VarnelRecordName(const Type*) { return #Type; } \
  static_assert(true, "")

#define FIELD(m) ::varnel::record::MakeField(#m, &VarnelSelf::m, ::varnel::record::Omit::kNever)
#define FIELD_OMIT(m) ::varnel::record::MakeField(#m, &VarnelSelf::m, ::varnel::record::Omit::kEmpty)
#define FIELD_AS(m, key) ::varnel::record::MakeField(key, &VarnelSelf::m, ::varnel::record::Omit::kNever)
#define FIELD_OMIT_AS(m, key) ::varnel::record::MakeField(key, &VarnelSelf::m, ::varnel::record::Omit::kEmpty)
