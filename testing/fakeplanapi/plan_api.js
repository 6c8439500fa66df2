// A loopback HTTPS stand-in for the Claude plan web API.
//
//   node plan_api.js CERT KEY SCRIPT RECORD
//
// Listens on 127.0.0.1, port 0, and prints "PORT <n>". Each request is
// answered from SCRIPT, a JSON file read again for every request:
//   {"GET /api/oauth/usage": {"status": 429, "headers": {"Retry-After": "120"}, "body": "..."}, ...}
// keyed by method and path without the query; an unknown key is answered
// 404. Every request is appended to RECORD as one JSON line
// {method, url, headers, body}.
'use strict';
const fs = require('fs');
const https = require('https');

const [cert, key, script, record] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    fs.appendFileSync(record, JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }) + '\n');
    let answers = {};
    try { answers = JSON.parse(fs.readFileSync(script, 'utf8')); } catch (e) { /* no script yet: 404 */ }
    const a = answers[req.method + ' ' + req.url.split('?')[0]];
    if (!a) {
      res.writeHead(404);
      res.end('no such route');
      return;
    }
    res.writeHead(a.status || 200, a.headers || {});
    res.end(a.body || '');
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write('PORT ' + server.address().port + '\n');
});
