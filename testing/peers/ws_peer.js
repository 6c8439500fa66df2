// A websocket and HTTP peer for the network tests, on Node's `ws`.
//
//   node ws_peer.js [--tls CERT KEY]
//
// Listens on 127.0.0.1, port 0, and prints "PORT <n>". Websocket paths:
//   /deny          the upgrade is answered with HTTP 401
//   /auth          needs "Authorization: Bearer sekret", else HTTP 401
//   anything else  echoes every message with its type, except text commands:
//     "cmd:close CODE REASON"  closes with that code and reason
//     "cmd:big N"              sends a binary message of N bytes
//     "cmd:ping"               pings; prints "PONG" when the answer comes
//     "cmd:rawclose CODE"      sends a close frame with CODE, whatever it is
//     "cmd:endless"            begins a text message and never ends it: empty
//                              continuation frames with pings between them
// Every close the peer sees is printed as "CLOSED <code> <reason>".
// Plain HTTP requests are answered 200 with "hello <path>".
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const onRequest = (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/plain' });
  res.end('hello ' + req.url);
};
let server;
if (args[0] === '--tls') {
  server = https.createServer({ cert: fs.readFileSync(args[1]), key: fs.readFileSync(args[2]) }, onRequest);
} else {
  server = http.createServer(onRequest);
}

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
const refuse = (socket) => {
  socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
};
server.on('upgrade', (req, socket, head) => {
  if (req.url.startsWith('/deny')) return refuse(socket);
  if (req.url.startsWith('/auth') && req.headers['authorization'] !== 'Bearer sekret') return refuse(socket);
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});

wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? '' : data.toString();
    if (text.startsWith('cmd:close ')) {
      const [, code, ...reason] = text.split(' ');
      ws.close(Number(code), reason.join(' '));
    } else if (text.startsWith('cmd:big ')) {
      ws.send(Buffer.alloc(Number(text.slice(8)), 0x61), { binary: true });
    } else if (text.startsWith('cmd:rawclose ')) {
      const code = Number(text.slice(13));
      ws._socket.write(Buffer.from([0x88, 0x02, (code >> 8) & 0xff, code & 0xff]));
    } else if (text === 'cmd:endless') {
      const sock = ws._socket;
      sock.write(Buffer.from([0x01, 0x00]));
      const more = () => {
        if (sock.destroyed || !sock.writable) return;
        sock.write(Buffer.alloc(1024));  // 512 empty continuation frames
        sock.write(Buffer.from([0x89, 0x00]));
        setImmediate(more);
      };
      more();
    } else if (text === 'cmd:ping') {
      ws.once('pong', () => console.log('PONG'));
      ws.ping('hi');
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
  ws.on('close', (code, reason) => console.log(`CLOSED ${code} ${reason.toString()}`));
  ws.on('error', () => {});
});

server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
