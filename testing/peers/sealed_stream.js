// An independent sealer and opener of the sealed handoff stream, on Node's
// own crypto only, for the stream tests of internal/devicemove.
//
//   node sealed_stream.js seal RECEIVER_PUBLIC_HEX MOVE_ID [EPHEMERAL_PRIVATE_HEX]
//   node sealed_stream.js open PRIVATE_HEX MOVE_ID
//   node sealed_stream.js public PRIVATE_HEX
//
// seal reads the plaintext on standard input and writes the stream; open
// reads a stream and writes the plaintext, or prints the failure on
// standard error and exits with 1; public prints a private key's public key
// in hex.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const LABEL = 'VNH1 handoff frame key ';
const FRAME = 65536;
const TAG = 16;

// Raw X25519 keys in the DER wrappings Node reads.
const PKCS8 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI = Buffer.from('302a300506032b656e032100', 'hex');
const privateKey = (raw) => crypto.createPrivateKey({ key: Buffer.concat([PKCS8, raw]), format: 'der', type: 'pkcs8' });
const publicKey = (raw) => crypto.createPublicKey({ key: Buffer.concat([SPKI, raw]), format: 'der', type: 'spki' });
const rawPublic = (key) => crypto.createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(SPKI.length);

const frameKey = (own, peer, ephemeral, receiver, moveId) => {
  const secret = crypto.diffieHellman({ privateKey: own, publicKey: peer });
  const info = Buffer.concat([Buffer.from(LABEL, 'ascii'), Buffer.from(moveId, 'utf8')]);
  return Buffer.from(crypto.hkdfSync('sha256', secret, Buffer.concat([ephemeral, receiver]), info, 32));
};

const nonce = (i, final) => {
  const n = Buffer.alloc(12);
  n.writeBigUInt64BE(BigInt(i), 0);
  n[11] = final ? 1 : 0;
  return n;
};

const seal = (receiverHex, moveId, ephemeralHex) => {
  const receiver = Buffer.from(receiverHex, 'hex');
  const own = ephemeralHex ? privateKey(Buffer.from(ephemeralHex, 'hex')) : crypto.generateKeyPairSync('x25519').privateKey;
  const ephemeral = rawPublic(own);
  const key = frameKey(own, publicKey(receiver), ephemeral, receiver, moveId);
  const plain = fs.readFileSync(0);
  const out = [Buffer.from('VNH1', 'ascii'), ephemeral];
  let i = 0;
  for (let at = 0; ; at += FRAME, i++) {
    const final = plain.length - at < FRAME;
    const c = crypto.createCipheriv('aes-256-gcm', key, nonce(i, final));
    const body = Buffer.concat([c.update(plain.subarray(at, final ? plain.length : at + FRAME)), c.final(), c.getAuthTag()]);
    const len = Buffer.alloc(4);
    len.writeUInt32BE(body.length);
    out.push(len, body);
    if (final) break;
  }
  fs.writeSync(1, Buffer.concat(out));
};

const fail = (text) => {
  process.stderr.write(text + '\n');
  process.exit(1);
};

const tryOpen = (key, i, final, body) => {
  try {
    const d = crypto.createDecipheriv('aes-256-gcm', key, nonce(i, final));
    d.setAuthTag(body.subarray(body.length - TAG));
    return Buffer.concat([d.update(body.subarray(0, body.length - TAG)), d.final()]);
  } catch (e) {
    return null;
  }
};

const open = (privateHex, moveId) => {
  const own = privateKey(Buffer.from(privateHex, 'hex'));
  const s = fs.readFileSync(0);
  if (s.length < 36) fail('cut off');
  if (s.subarray(0, 4).toString('latin1') !== 'VNH1') fail('not ours');
  const ephemeral = s.subarray(4, 36);
  const key = frameKey(own, publicKey(ephemeral), ephemeral, rawPublic(own), moveId);
  const out = [];
  let at = 36;
  for (let i = 0; ; i++) {
    if (at + 4 > s.length) fail('cut off');
    const len = s.readUInt32BE(at);
    at += 4;
    if (len < TAG || len > FRAME + TAG) fail('damaged');
    if (at + len > s.length) fail('cut off');
    const body = s.subarray(at, at + len);
    at += len;
    let plain = tryOpen(key, i, false, body);
    let final = false;
    if (plain === null) {
      plain = tryOpen(key, i, true, body);
      final = true;
    }
    if (plain === null) fail('not for this device');
    out.push(plain);
    if (final) break;
  }
  if (at !== s.length) fail('goes on');
  fs.writeSync(1, Buffer.concat(out));
};

const [mode, ...args] = process.argv.slice(2);
if (mode === 'seal') seal(args[0], args[1], args[2]);
else if (mode === 'open') open(args[0], args[1]);
else if (mode === 'public') process.stdout.write(rawPublic(privateKey(Buffer.from(args[0], 'hex'))).toString('hex') + '\n');
else fail('usage: seal | open | public');
