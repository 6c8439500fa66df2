// A yamux peer for tests: @chainsafe/libp2p-yamux over a `ws` websocket,
// each multiplexer write one binary message. The same command line as the
// Go peer (testing/peers/yamuxpeer):
//
//   node yamux_libp2p.mjs serve TARGET_HOST:PORT
//       serves websockets on 127.0.0.1 as the port-owning end: every stream
//       is joined to a new TCP connection to the target. Query keys of the
//       upgrade: close=CODE&reason=TEXT closes the tunnel with that code
//       after `after` milliseconds; text=1 sends a text message then; big=N
//       sends the first N bytes the multiplexer writes as one message.
//   node yamux_libp2p.mjs connect WS_URL [BIG]
//       listens on 127.0.0.1 as the connecting end: every local connection
//       becomes one stream over the one tunnel it dials.
//
// Either way it prints "ready <host:port>" once it listens.
import net from 'node:net'
import http from 'node:http'
import { pathToFileURL } from 'node:url'

// The tests' modules live in NODE_PATH, which ES module imports ignore:
// each is imported from its entry file there.
const modules = process.env.NODE_PATH ?? ''
const load = (entry) => import(pathToFileURL(`${modules}/${entry}`).href)
const { WebSocketServer, WebSocket } = await load('ws/wrapper.mjs')
const { yamux } = await load('@chainsafe/libp2p-yamux/dist/src/index.js')
const { AbstractMultiaddrConnection } = await load('@libp2p/utils/dist/src/index.js')
const { multiaddr } = await load('@multiformats/multiaddr/dist/src/index.js')

// Node before 22 lacks Promise.withResolvers, which the multiplexer's pings
// use.
if (Promise.withResolvers == null) {
  Promise.withResolvers = () => {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

const quiet = Object.assign(() => {}, { error () {}, trace () {}, enabled: false, newScope () { return quiet } })

// The websocket as the byte stream under the multiplexer.
class WsConnection extends AbstractMultiaddrConnection {
  constructor (ws, direction, big) {
    super({ remoteAddr: multiaddr('/ip4/127.0.0.1/tcp/1'), direction, log: quiet })
    this.ws = ws
    this.big = big
    this.bigParts = []
    this.bigLen = 0
    ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        ws.close(1003)
        return
      }
      this.onData(data)
    })
    ws.on('close', () => this.onTransportClosed())
    ws.on('error', () => {})
  }

  sendData (data) {
    const bytes = data.subarray()
    if (this.big > 0) {
      this.bigParts.push(Buffer.from(bytes))
      this.bigLen += bytes.byteLength
      if (this.bigLen >= this.big) {
        this.big = 0
        this.ws.send(Buffer.concat(this.bigParts), { binary: true })
        this.bigParts = []
      }
    } else {
      this.ws.send(bytes, { binary: true })
    }
    return { sentBytes: bytes.byteLength, canSendMore: true }
  }

  sendReset () { this.ws.terminate() }
  sendPause () { this.ws.pause() }
  sendResume () { this.ws.resume() }
  async sendClose () { this.ws.close(1000) }
}

function muxer (conn, client) {
  const window = 256 * 1024
  return yamux({
    enableKeepAlive: true,
    streamOptions: { initialStreamWindowSize: window, maxStreamWindowSize: window }
  })().createStreamMuxer(conn, { direction: client ? 'outbound' : 'inbound' })
}

// Joins a stream and a TCP socket, passing each clean end on as a
// half-close.
function pipe (stream, sock) {
  let ended = 0
  // Both ends done: the socket closes by itself once its last bytes are out.
  const done = () => { if (++ended === 2) stream.close().catch(() => {}) }
  stream.addEventListener('message', (evt) => {
    const chunk = evt.data.subarray()
    if (!sock.write(chunk)) {
      stream.pause()
      sock.once('drain', () => stream.resume())
    }
  })
  stream.addEventListener('remoteCloseWrite', () => { sock.end(); done() })
  stream.addEventListener('close', (evt) => {
    if (evt.error != null) sock.destroy()
  })
  sock.on('data', (chunk) => {
    if (!stream.send(chunk)) {
      sock.pause()
      stream.onDrain().then(() => sock.resume(), () => sock.destroy())
    }
  })
  sock.on('end', () => { stream.close().catch(() => {}); done() })
  sock.on('error', () => { stream.abort(new Error('local connection failed')) })
}

function serve (target) {
  const [host, port] = [target.slice(0, target.lastIndexOf(':')), Number(target.slice(target.lastIndexOf(':') + 1))]
  const server = http.createServer()
  const wss = new WebSocketServer({ server, maxPayload: 64 << 20 })
  wss.on('connection', (ws, req) => {
    const q = new URL(req.url, 'http://x').searchParams
    const conn = new WsConnection(ws, 'inbound', Number(q.get('big') ?? 0))
    const mux = muxer(conn, false)
    mux.addEventListener('stream', (evt) => {
      const stream = evt.detail
      const sock = net.connect({ host: host.replace(/^\[|\]$/g, ''), port, allowHalfOpen: true })
      let connected = false
      sock.once('connect', () => { connected = true; pipe(stream, sock) })
      // Nothing listens: only this stream ends.
      sock.once('error', () => { if (!connected) stream.close().catch(() => {}) })
    })
    const after = Number(q.get('after') ?? 0)
    if (q.get('close') != null) setTimeout(() => ws.close(Number(q.get('close')), q.get('reason') ?? ''), after)
    if (q.get('text') != null) setTimeout(() => ws.send('hello'), after)
  })
  server.listen(0, '127.0.0.1', () => console.log(`ready 127.0.0.1:${server.address().port}`))
}

function connect (url, big) {
  const ws = new WebSocket(url, { maxPayload: 64 << 20 })
  ws.on('open', () => {
    const conn = new WsConnection(ws, 'outbound', big)
    const mux = muxer(conn, true)
    const ln = net.createServer({ allowHalfOpen: true }, async (sock) => {
      sock.pause()
      try {
        const stream = await mux.createStream()
        pipe(stream, sock)
        sock.resume()
      } catch {
        sock.destroy()
      }
    })
    ws.on('close', () => ln.close())
    ln.listen(0, '127.0.0.1', () => console.log(`ready 127.0.0.1:${ln.address().port}`))
  })
  ws.on('error', (err) => { console.error(err.message); process.exit(1) })
}

const [mode, arg, big] = process.argv.slice(2)
if (mode === 'serve') serve(arg)
else connect(arg, Number(big ?? 0))
