// A remote-desktop viewer for bench/screen_bench: watches with H.264,
// acknowledges every picture at once, and prints one line per picture:
// "P <epoch ms> <bytes> <last 8 bytes in hex>".
'use strict';
const WebSocket = require('ws');
const { performance } = require('perf_hooks');

const [url] = process.argv.slice(2);
const ws = new WebSocket(url);
const out = [];
ws.on('open', () => ws.send(JSON.stringify({ type: 'watch', codecs: ['h264'] })));
ws.on('message', (data, binary) => {
  if (!binary) return;
  const at = performance.timeOrigin + performance.now();
  ws.send(JSON.stringify({ type: 'ack' }));
  out.push('P ' + at.toFixed(3) + ' ' + (data.length - 1) + ' ' + data.subarray(data.length - 8).toString('hex'));
  if (out.length >= 16) process.stdout.write(out.splice(0).join('\n') + '\n');
});
ws.on('close', () => {
  if (out.length) process.stdout.write(out.join('\n') + '\n');
  process.exit(0);
});
ws.on('error', () => process.exit(1));
