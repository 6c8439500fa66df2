// fakeacp SCENARIO: a raw ACP agent on standard input and output.
// Scenarios: plain, malformed, silent, string-ids, notsigned, authfail,
// nosession, signin, ignore-eof. Every line read is appended to the file
// named by FAKEACP_LOG when it is set. A prompt whose text is "die" writes
// 100 KB to standard error and exits with status 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/json/object.hpp>

#include "internal/base/json.h"

namespace {

// Answers JSON-RPC requests from one loop, a line at a time and in order. main sets the scenario
// before it reads any input, and idOf and the loop then branch on it. Replies go through result or
// error, which build the JSON text by hand around the id that idOf gives.
std::string scenario;

void out(const std::string& line) { std::cout << line << "\n" << std::flush; }

// Under string-ids a numeric id comes back as a string, 7 as "7"; an id that is already a string
// is echoed unchanged.
std::string idOf(const boost::json::value& id) {
  std::string s = varnel::WriteJson(id);
  if (scenario == "string-ids" && !id.is_string()) return varnel::WriteJson(boost::json::value(s));
  return s;
}

// The result text is spliced in as it stands, so it must already be valid JSON; error escapes its
// message instead.
void result(const boost::json::value& id, const std::string& result) {
  out(R"({"jsonrpc":"2.0","id":)" + idOf(id) + R"(,"result":)" + result + "}");
}

void error(const boost::json::value& id, int code, const std::string& message) {
  out(R"({"jsonrpc":"2.0","id":)" + idOf(id) + R"(,"error":{"code":)" + std::to_string(code) +
      R"(,"message":)" + varnel::WriteJson(boost::json::value(message)) + "}}");
}

}  // namespace

int main(int argc, char** argv) {
  scenario = argc > 1 ? argv[1] : "plain";
  const char* log = std::getenv("FAKEACP_LOG");
  FILE* logf = log ? std::fopen(log, "a") : nullptr;
  // Written before the first read, so these lines come ahead of any reply.
  if (scenario == "signin") {
    const char* marker = "Open the following link to authenticate the ACP server: ";
    std::cerr << marker << "https://accounts.google.com/o/a\n"
              << marker << "https://accounts.google.com/o/a\n"
              << "noise " << marker << "http://plain.example/\n"
              << marker << "https://accounts.google.com/o/b\n"
              << std::flush;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (logf) {
      std::fprintf(logf, "%s\n", line.c_str());
      // Flushed per line, because the _Exit below does not write out buffered output.
      std::fflush(logf);
    }
    auto v = varnel::ParseJson(line);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    const auto* id = o.if_contains("id");
    const auto* m = o.if_contains("method");
    // Notifications have no id and responses no method: both are logged but get no reply.
    if (!id || !m || !m->is_string()) continue;
    const std::string method(m->get_string());
    if (scenario == "silent") continue;
    if (method == "initialize") {
      if (scenario == "malformed") {
        out("this is not json");
        out("{\"jsonrpc\":\"2.0\",");
        out("[1,2,3]");
        // The proper answer still follows these four lines.
        out(R"({"jsonrpc":"2.0","id":999,"result":{}})");  // an answer nobody asked for
      }
      result(*id, R"({"protocolVersion":1,"authMethods":[]})");
    } else if (method == "authenticate") {
      if (scenario == "signin") continue;  // waits for a sign-in that never comes
      result(*id, "{}");
    } else if (method == "session/new") {
      if (scenario == "notsigned") {
        error(*id, -32000, R"({"error":{"message":"{\"message\":\"Authentication required\"}"}})");
      } else if (scenario == "authfail") {
        error(*id, -32603, "authentication failed");
      } else if (scenario == "nosession") {
        result(*id, "{}");
      } else {
        result(*id, R"({"sessionId":"raw-1"})");
      }
    } else if (method == "session/prompt") {
      const auto& p = o.at("params").at("prompt").at(0).at("text");
      if (p.is_string() && p.get_string() == "die") {
        std::string junk;
        // Lines of 66 to 72 bytes make about 140 KB, more than a Linux pipe holds by default, so
        // the write blocks until someone drains standard error.
        for (int i = 0; i < 2000; i++)
          junk += "line " + std::to_string(i) + " Authorization: Bearer tok-" + std::to_string(i) +
                  " secret-mcp-token xxxxxxxxxxxxx\n";
        (void)!::write(2, junk.data(), junk.size());
        std::_Exit(1);
      }
      result(*id, R"({"stopReason":"end_turn"})");
    } else {
      // Any other method succeeds with an empty result.
      result(*id, "{}");
    }
  }
  if (scenario == "ignore-eof") {
    // From here only a signal ends the process.
    for (;;) ::pause();
  }
  return 0;
}
