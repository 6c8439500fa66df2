// A live device viewer for the tests, on Node's `ws`.
//
//   node device_viewer.js URL [ORIGIN] [COOKIE]
//
// Prints "OPEN" once connected, each text message as "T <text>", each
// binary message as "B <size> <first byte as a letter> <milliseconds>", the close as
// "CLOSE <code> <reason>" and a refused upgrade as "REFUSED <status>".
// Each line read from standard input is sent as one text message, except
// "big N", which sends a text message of N bytes.
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const [url, origin, cookie] = process.argv.slice(2);
const headers = {};
if (origin) headers['Origin'] = origin;
if (cookie) headers['Cookie'] = cookie;
const ws = new WebSocket(url, { headers, perMessageDeflate: false, maxPayload: 64 << 20 });
ws.on('open', () => console.log('OPEN'));
ws.on('unexpected-response', (req, res) => {
  console.log(`REFUSED ${res.statusCode}`);
  process.exit(0);
});
ws.on('message', (data, isBinary) => {
  if (isBinary) console.log(`B ${data.length} ${String.fromCharCode(data[0])} ${performance.now().toFixed(1)}`);
  else console.log(`T ${data.toString()}`);
});
ws.on('close', (code, reason) => {
  console.log(`CLOSE ${code} ${reason.toString()}`);
  process.exit(0);
});
ws.on('error', (err) => console.log(`ERROR ${err.message}`));
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.startsWith('big ')) ws.send('x'.repeat(Number(line.slice(4))));
  else ws.send(line);
});
