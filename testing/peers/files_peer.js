// An HTTPS file server for the download tests.
//
//   node files_peer.js CERT KEY ROOT
//
// Listens on 127.0.0.1, port 0, prints "PORT <n>", and serves the files
// under ROOT by path. Besides:
//   /status/<code>        answers with that status and no body
//   /to-http/<path>       redirects to the same path over plain http
//   /hop/<n>/<path>       redirects n times, then to /<path>
//   /nolength/<path>      serves the file without a declared length
//   /cut/<path>           declares the file's length, sends half, then drops
//                         the connection
//   /stall/<path>         declares the file's length, sends half, then
//                         sends nothing more and keeps the connection open
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [cert, key, root] = process.argv.slice(2);

// how: 'whole', 'nolength', 'cut' or 'stall'.
const serveFile = (res, rel, how) => {
  const file = path.join(root, rel);
  if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404);
    return res.end();
  }
  const body = fs.readFileSync(file);
  const headers = how === 'nolength' ? { 'Transfer-Encoding': 'chunked' } : { 'Content-Length': body.length };
  res.writeHead(200, headers);
  if (how === 'cut') return res.write(body.subarray(0, body.length >> 1), () => res.socket.destroy());
  if (how === 'stall') return res.write(body.subarray(0, body.length >> 1));
  res.end(body);
};

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const url = new URL(req.url, 'https://localhost');
  const p = decodeURIComponent(url.pathname);
  let m;
  if ((m = p.match(/^\/status\/(\d+)$/))) {
    res.writeHead(Number(m[1]));
    return res.end();
  }
  if ((m = p.match(/^\/to-http(\/.*)$/))) {
    res.writeHead(302, { Location: 'http://localhost:' + server.address().port + m[1] });
    return res.end();
  }
  if ((m = p.match(/^\/hop\/(\d+)(\/.*)$/))) {
    const n = Number(m[1]);
    res.writeHead(302, { Location: n > 1 ? '/hop/' + (n - 1) + m[2] : m[2] });
    return res.end();
  }
  if ((m = p.match(/^\/(nolength|cut|stall)(\/.*)$/))) return serveFile(res, m[2], m[1]);
  return serveFile(res, p, 'whole');
});
server.listen(0, '127.0.0.1', () => {
  console.log('PORT ' + server.address().port);
});
