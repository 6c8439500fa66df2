// Reading Claude Code's JSON by hand: a member of the wrong kind marks the
// whole reading bad, so that a line whose fields have other types than
// expected yields nothing, while absent members and null read as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace varnel::agent::claude {

class Fields {
 public:
  // `bad` is set on every kind mismatch; it may be shared by nested readers.
  Fields(const boost::json::value* v, bool* bad);

  // True when the value is an object.
  bool present() const { return obj_ != nullptr; }
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // The member, or null when absent or JSON null.
  const boost::json::value* get(std::string_view key) const;

  std::string str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optBool(std::string_view key) const;
  double num(std::string_view key) const;
  std::optional<double> optNum(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  Fields sub(std::string_view key) const;
  // Null when absent; a member that is not a list marks bad.
  const boost::json::array* list(std::string_view key) const;
  // The member's compact JSON text; "" when absent or null.
  std::string raw(std::string_view key) const;

 private:
  const boost::json::object* obj_ = nullptr;
  bool* bad_;
};

// The value as a number, or nullopt when it is none.
std::optional<double> numberOf(const boost::json::value& v);

}  // namespace varnel::agent::claude
