#include "internal/host/reasons.h"

namespace varnel::runner {

std::string firstLine(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return "no reason given";
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace varnel::runner
