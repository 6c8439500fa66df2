// The loopback pages the Chromium tests drive: a form that posts to a new
// document, a page whose outline runs past the cut, one that logs 150
// console lines, one that logs presses, and one that animates.
#pragma once

#include <memory>
#include <string>

#include "internal/base/random.h"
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
  // What a person picks: fields that must never show, a frame of this
  // origin with a field, one of another (the port in ?other=), eleven
  // boxes.
  r.Handle("GET", "/pick", [html](const net::ServerRequest& req) {
    std::string other(req.query.substr(req.query.find('=') + 1));
    std::string body =
        "<!doctype html><title>Pick</title><style>body{margin:0} .at{position:absolute}"
        " .b{position:absolute;top:130px;width:40px;height:30px;background:#eee}</style>"
        "<input id=pw class=at type=password name=pw value=hunter2 data-token=x "
        "style='left:20px;top:20px;width:200px;height:30px'>"
        "<input id=q class=at type=text name=q value=hi aria-keyshortcuts=k "
        "style='left:20px;top:70px;width:200px;height:30px'>"
        "<button id=pay class='at css-1x2y3z' style='left:260px;top:20px;width:80px;height:30px'>Pay</button>"
        "<textarea id=note class=at style='left:260px;top:70px;width:100px;height:30px'>secret text</textarea>"
        "<div id=boxes>";
    for (int i = 0; i < 11; ++i) {
      body += "<div class='b Button_primary__a8Xk2' style='left:" + std::to_string(20 + 50 * i) + "px'>box " +
              std::to_string(i) + "</div>";
    }
    body +=
        "</div><iframe class=at src=/field style='left:20px;top:200px;width:200px;height:100px;border:0'>"
        "</iframe><iframe class=at src='http://127.0.0.1:" +
        other + "/field' style='left:260px;top:200px;width:200px;height:100px;border:0'></iframe>";
    return html(body);
  });
  r.Handle("GET", "/field", [html](const net::ServerRequest&) {
    return html(
        "<!doctype html><body style='margin:0;background:#fff'><input name=inner "
        "style='position:absolute;left:10px;top:10px;width:100px;height:30px'></body>");
  });
  // A React 19 app, as far as picking sees one: a fiber with a debug
  // stack on the element, and a script with an inline source map.
  r.Handle("GET", "/react", [html](const net::ServerRequest&) {
    return html(
        "<!doctype html><title>React</title><body style='margin:0'><div id=root><button class='css-abcde1 go' "
        "style='position:absolute;left:20px;top:20px;width:100px;height:30px'>Go</button></div>"
        "<script src=/app.js></script></body>");
  });
  r.Handle("GET", "/app.js", [](const net::ServerRequest&) {
    // Generated line 3, column 10 comes from line 12, column 5 of the
    // source.
    const std::string map =
        R"({"version":3,"sources":["webpack://app/./src/Button.jsx?v=1"],"names":[],"mappings":";;SAWI"})";
    std::string js =
        "function App() {}\nfunction Button() {}\n"
        "const stack = 'Error: react-stack-top-frame\\n    at jsxDEV (' + location.origin +"
        " '/node_modules/react/jsx-dev-runtime.js:1:1)\\n    at Button (' + location.origin + '/app.js:3:10)';\n"
        "document.querySelector('button')['__reactFiber$x1'] = {type: 'button', _debugStack: {stack},"
        " return: {type: Button, return: {type: {displayName: 'Memo(Card)'}, return: {type: App, return: null}}}};\n"
        "//# sourceMappingURL=data:application/json;base64," +
        Base64Encode(map) + "\n";
    return net::ServerResponse{.headers = {{"Content-Type", "text/javascript"}}, .body = std::move(js)};
  });
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
  return server ? std::move(*server) : nullptr;
}

}  // namespace varnel::desktop::browser
