// The loopback pages the Chromium tests drive: a form that posts to a new
// document, a page whose outline runs past the cut, one that logs 150
// console lines, one that logs presses, and one that animates.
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
  // Presses and releases show up in the console.
  r.Handle("GET", "/press", [html](const net::ServerRequest&) {
    return html(
        "<!doctype html><title>Press</title><body style='margin:0;height:100vh' "
        "onmousedown=\"console.log('down ' + event.button)\" onmouseup=\"console.log('up ' + event.button)\">"
        "<p>press here</p></body>");
  });
  // Every frame draws something new.
  r.Handle("GET", "/spin", [html](const net::ServerRequest&) {
    return html(
        "<!doctype html><title>Spin</title><body style='margin:0'><canvas id=c width=800 height=600></canvas>"
        "<script>const g = c.getContext('2d'); let n = 0;"
        "function f() { n++; g.fillStyle = `hsl(${n % 360},80%,50%)`; g.fillRect(0, 0, 800, 600);"
        "g.fillStyle = '#000'; g.font = '48px sans-serif'; g.fillText('frame ' + n, 40, 300);"
        "requestAnimationFrame(f); } f();</script></body>");
  });
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
  return server ? std::move(*server) : nullptr;
}

}  // namespace varnel::desktop::browser
