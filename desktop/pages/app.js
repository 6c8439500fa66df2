// The core's pages talk to the local API through this one object.
window.varnel = (function () {
  function call(method, path, body) {
    var init = { method: method, credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch(path, init).then(function (res) {
      return res.text().then(function (text) {
        var data = {};
        try { data = text ? JSON.parse(text) : {}; } catch (e) { data = {}; }
        if (res.status < 200 || res.status > 299) {
          var message = data && data.error && data.error.message;
          throw new Error(message || "Something went wrong. Try again.");
        }
        return data;
      });
    });
  }
  return {
    get: function (path) { return call("GET", path); },
    post: function (path, body) { return call("POST", path, body === undefined ? {} : body); },
    state: function () { return call("GET", "/desktop/api/state"); }
  };
})();
