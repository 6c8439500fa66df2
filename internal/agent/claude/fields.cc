/*
 * Wraps one JSON value and reads members of its object by key, turning absent members and JSON
 * null into empty results. The typed readers go through get, and a member of another kind sets the
 * caller's flag instead of stopping the reading. Readers made by sub write to that same flag, so a
 * caller can read several fields at several depths and test it once at the end.
 */
#include "internal/agent/claude/fields.h"

#include <cmath>

#include "internal/base/json.h"

namespace varnel::agent::claude {

Fields::Fields(const boost::json::value* v, bool* bad) : bad_(bad) {
  if (!v || v->is_null()) return;
  obj_ = v->if_object();
  // The flag is set here but never cleared, so the caller must start it at false.
  if (!obj_) *bad_ = true;
}

const boost::json::value* Fields::get(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

std::string Fields::str(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return {};
  if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
  *bad_ = true;
  return {};
}

std::optional<bool> Fields::optBool(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return std::nullopt;
  if (const bool* b = v->if_bool()) return *b;
  *bad_ = true;
  return std::nullopt;
}

bool Fields::boolean(std::string_view key) const { return optBool(key).value_or(false); }

std::optional<double> numberOf(const boost::json::value& v) {
  if (const auto* i = v.if_int64()) return static_cast<double>(*i);
  if (const auto* u = v.if_uint64()) return static_cast<double>(*u);
  if (const auto* d = v.if_double()) return *d;
  return std::nullopt;
}

std::optional<double> Fields::optNum(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return std::nullopt;
  auto n = numberOf(*v);
  if (!n) *bad_ = true;
  return n;
}

double Fields::num(std::string_view key) const { return optNum(key).value_or(0); }

std::int64_t Fields::integer(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return 0;
  if (const auto* i = v->if_int64()) return *i;
  if (const auto* u = v->if_uint64())
    return *u > INT64_MAX ? (*bad_ = true, 0) : static_cast<std::int64_t>(*u);
  if (const auto* d = v->if_double()) {
    // A whole double such as 3.0 reads as 3, while 3.5 marks bad. The bound stays below 2^63,
    // about 9.223e18, because casting a double outside the integer's range is undefined.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
  }
  *bad_ = true;
  return 0;
}

Fields Fields::sub(std::string_view key) const { return Fields(get(key), bad_); }

const boost::json::array* Fields::list(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return nullptr;
  if (const auto* a = v->if_array()) return a;
  *bad_ = true;
  return nullptr;
}

std::string Fields::raw(std::string_view key) const {
  const auto* v = get(key);
  return v ? WriteJson(*v) : std::string();
}

}  // namespace varnel::agent::claude
