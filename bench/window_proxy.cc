// The window's proxy on its own, for the proxy benchmark (proxy-bench): it
// serves the loopback origin in front of the hub address given, prints
// "origin <address>" once it listens, and runs until its standard input
// closes.
//
//   window_proxy <hub address>
#include <unistd.h>

#include <cstdio>

#include "desktop/internal/proxy/proxy.h"

int main(int argc, char** argv) {
  using namespace varnel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_proxy <hub address>\n");
    return 2;
  }
  desktop::proxy::Proxy p(
      desktop::proxy::Options{.Classes = "desktop mac backdrop", .Log = Logger::Stderr()});
  if (Status st = p.SetTarget(argv[1]); !st) {
    std::fprintf(stderr, "window_proxy: %s\n", st.error().message().c_str());
    return 1;
  }
  if (Status st = p.Listen(0); !st) {
    std::fprintf(stderr, "window_proxy: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("origin %s\n", p.Origin().c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  p.Shutdown(seconds(1));
  return 0;
}
