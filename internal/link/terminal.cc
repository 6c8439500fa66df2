#include "internal/link/terminal.h"

namespace varnel::link {

std::string TerminalKey(std::string_view thread_id, int n) {
  std::string key(thread_id);
  if (n >= 2 && n <= 9) {
    key.push_back('#');
    key.push_back(static_cast<char>('0' + n));
  }
  return key;
}

std::string TerminalThread(std::string_view key) { return std::string(key.substr(0, key.find('#'))); }

}  // namespace varnel::link
