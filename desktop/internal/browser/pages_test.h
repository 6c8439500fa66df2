// The loopback pages the Chromium tests drive: a form that posts to a new
// document, a page whose outline runs past the cut, one that logs 150
// console lines, and one that never finishes loading.
#pragma once

#include <memory>
#include <string>

#include "internal/net/server.h"

namespace varnel::desktop::browser {

inline std::unique_ptr<net::HttpServer> ServePages() {
  net::Router r;
  auto html = [](std::string body) {
    return net::ServerResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                               .body = std::move(body)};
  };
  r.Handle("GET", "/form", [html](const net::ServerRequest&) {
    return html(
        "<!doctype html><title>Shop</title><h1>Checkout</h1>"
        "<form method=post action=/paid><label>Name <input name=who></label>"
        "<button type=submit>Pay</button></form>");
  });
  r.Handle("POST", "/paid", [html](const net::ServerRequest& req) {
    return html("<!doctype html><title>Paid</title><h1>Thank you</h1><p>Posted " + req.body + "</p>");
  });
  r.Handle("GET", "/long", [html](const net::ServerRequest&) {
    std::string body = "<!doctype html><title>Long</title>";
    for (int i = 0; i < 1500; ++i) body += "<button>Button number " + std::to_string(i) + " of many</button>";
    return html(body);
  });
  r.Handle("GET", "/console", [html](const net::ServerRequest&) {
    return html(
        "<!doctype html><title>Logs</title><script>for (let i = 0; i < 150; i++) console.log('line ' + i);"
        "</script><p>logged</p>");
  });
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
  return server ? std::move(*server) : nullptr;
}

}  // namespace varnel::desktop::browser
