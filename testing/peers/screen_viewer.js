// A remote-desktop viewer on Node's `ws`, as a browser elsewhere is one.
//
//   node screen_viewer.js URL CODEC...
//
// Connects, asks to watch with the codecs listed, and prints one line per
// event: the "screen" message as "SCREEN <json>", each picture as
// "PICTURE <bytes> <first two bytes in hex>" (each acknowledged), and the
// close as "CLOSED <code> <reason>". After the third picture it presses the
// pointer at the screen's middle and prints "POINTER".
'use strict';
const WebSocket = require('ws');

const [url, ...codecs] = process.argv.slice(2);
const ws = new WebSocket(url);
let pictures = 0;
ws.on('open', () => ws.send(JSON.stringify({ type: 'watch', codecs })));
ws.on('message', (data, binary) => {
  if (!binary) {
    const m = JSON.parse(data.toString());
    if (m.type === 'screen') console.log('SCREEN ' + JSON.stringify(m));
    else console.log('TEXT ' + JSON.stringify(m));
    return;
  }
  pictures++;
  console.log('PICTURE ' + data.length + ' ' + data.subarray(0, 2).toString('hex'));
  ws.send(JSON.stringify({ type: 'ack' }));
  if (pictures === 3) {
    ws.send(JSON.stringify({ type: 'pointer', phase: 'down', x: 0.5, y: 0.5 }));
    console.log('POINTER');
  }
});
ws.on('close', (code, reason) => {
  console.log('CLOSED ' + code + ' ' + reason.toString());
  process.exit(0);
});
ws.on('error', (e) => {
  console.log('ERROR ' + e.message);
  process.exit(1);
});
