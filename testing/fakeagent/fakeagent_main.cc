// The fake agent program: reads messages, one a line, on standard input and
// answers with events, one JSON object a line, on standard output. It ends
// when its input ends. A sleeper it starts stays in its process group.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void event(const std::string& kind, const std::string& key = "", const std::string& value = "") {
  std::string line = "{\"kind\":" + quote(kind);
  if (!key.empty()) line += ",\"" + key + "\":" + quote(value);
  std::cout << line << "}\n" << std::flush;
}

}  // namespace

int main() {
  if (::fork() == 0) {
    // The sleeper holds none of the program's pipes, so their ends show.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  event("started");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("exit ", 0) == 0) return std::atoi(line.c_str() + 5);
    if (line.rfind("deltas ", 0) == 0) {
      int n = std::atoi(line.c_str() + 7);
      for (int i = 0; i < n; ++i) event("text_delta", "text", std::to_string(i % 10));
    } else if (line.rfind("tool ", 0) == 0) {
      int n = std::atoi(line.c_str() + 5);
      // Three-byte characters, so a cut at any byte may split one.
      std::string out;
      while (static_cast<int>(out.size()) + 3 <= n) out += "\xe2\x82\xac";
      out.append(static_cast<size_t>(n) - out.size(), 'x');
      event("tool_result", "output", out);
    } else {
      event("text_delta", "text", "you said: " + line);
    }
    event("turn_done");
  }
  return 0;
}
