/*
 * Checks the address rules on literal strings, with lambdas in place of the environment so that
 * the process's own VARNEL_HUB does not matter.
 */
#include "internal/hubaddr/hubaddr.h"

#include <gtest/gtest.h>

namespace varnel::hubaddr {
namespace {

TEST(HubAddr, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  hub.example.com/ ", "https://hub.example.com"},
      {"hub.example.com///", "https://hub.example.com"},
      {"localhost:8080", "http://localhost:8080"},
      {"127.0.0.1:3000/", "http://127.0.0.1:3000"},
      {"10.1.2.3", "http://10.1.2.3"},
      {"172.16.0.9:80", "http://172.16.0.9:80"},
      {"172.32.0.9", "https://172.32.0.9"},
      {"192.168.1.5:8443", "http://192.168.1.5:8443"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"[fd00::5]:80", "http://[fd00::5]:80"},
      {"[2001:db8::1]:80", "https://[2001:db8::1]:80"},
      {"8.8.8.8", "https://8.8.8.8"},
      {"LOCALHOST", "https://LOCALHOST"},
      {" http://hub.example.com/ ", "http://hub.example.com"},
      {"https://hub.example.com//", "https://hub.example.com"},
      {"HTTPS://hub.example.com", "https://HTTPS://hub.example.com"},
      {"   ", ""},
      {"/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

TEST(HubAddr, UnparsableIsNotLocal) {
  // A failed parse must answer false, which makes Normalize choose https.
  EXPECT_FALSE(IsLocal("local host"));
  EXPECT_FALSE(IsLocal("[::1"));
}

TEST(HubAddr, DefaultPrefersTheVariable) {
  auto set = [](const std::string& name) -> std::optional<std::string> {
    if (name == "VARNEL_HUB") return " localhost:9000/ ";
    return std::nullopt;
  };
  EXPECT_EQ(Default(set), std::make_pair(std::string("http://localhost:9000"), true));
  // Set but blank: trimming leaves nothing, so the default comes back with false.
  auto empty = [](const std::string&) -> std::optional<std::string> { return "  "; };
  EXPECT_EQ(Default(empty), std::make_pair(std::string(kDefaultHub), false));
}

}  // namespace
}  // namespace varnel::hubaddr
