// A TLS front for a plain upstream on loopback: each connection's bytes are
// relayed both ways unchanged, so what the client meets is the upstream's
// own framing over TLS. Prints "PORT <port>" once it listens.
//   node tls_relay.js <cert.pem> <key.pem> <upstream port>
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const [cert, key, upstream] = process.argv.slice(2);
const server = tls.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (client) => {
  const up = net.connect(Number(upstream), '127.0.0.1');
  client.pipe(up);
  up.pipe(client);
  client.on('error', () => up.destroy());
  up.on('error', () => client.destroy());
});
server.listen(0, '127.0.0.1', () => console.log('PORT ' + server.address().port));
