// MCP servers for the MCP client tests.
//
//   node mcp_peer.js MODE [ARG]
//
// Servers on @modelcontextprotocol/sdk, each offering the tools alpha, beta
// and gamma in that order:
//   sdk-stdio      over standard input and output
//   sdk-http       streamable HTTP at /mcp (prints "PORT <n>")
//   sdk-sse        server-sent events at /sse, posts to /messages
// Fakes:
//   http-fake      streamable HTTP: a session id on initialize, an event
//                  stream (a notification first) for tools/list; prints
//                  "REQ <method> sid=<Mcp-Session-Id> ver=<MCP-Protocol-Version>"
//   status N       answers every request with status N
//   endless        tools/list always gives a further cursor
//   stringids      answers with the request's id as a string
//   foreign-sse    an SSE server whose endpoint is on another port, where
//                  a server prints "HIT <path>" for any request
//   stdio-die      writes "boom: the config is wrong" to stderr and exits
//   stdio-silent   writes its pid to ARG, starts a child in its group, and
//                  never answers
//   stdio-noisy    a log line and a server request before each answer
'use strict';
const http = require('http');
const fs = require('fs');
const { spawn } = require('child_process');

const mode = process.argv[2];
const arg = process.argv[3];

function sdkServer() {
  const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
  const s = new McpServer({ name: 'peer', version: '1.0.0' });
  for (const name of ['alpha', 'beta', 'gamma']) {
    s.tool(name, 'the ' + name + ' tool', async () => ({ content: [{ type: 'text', text: name }] }));
  }
  return s;
}

function listen(server) {
  server.listen(0, '127.0.0.1', () => console.log('PORT ' + server.address().port));
}

function readBody(req) {
  return new Promise((resolve) => {
    let b = '';
    req.on('data', (c) => (b += c));
    req.on('end', () => resolve(b));
  });
}

function reply(id, result) {
  return JSON.stringify({ jsonrpc: '2.0', id, result });
}

const initResult = { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '1' } };

async function main() {
  if (mode === 'sdk-stdio') {
    const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
    await sdkServer().connect(new StdioServerTransport());
  } else if (mode === 'sdk-http') {
    const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
    const { randomUUID } = require('crypto');
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID() });
    await sdkServer().connect(transport);
    listen(http.createServer(async (req, res) => {
      const body = req.method === 'POST' ? JSON.parse(await readBody(req)) : undefined;
      await transport.handleRequest(req, res, body);
    }));
  } else if (mode === 'sdk-sse') {
    const { SSEServerTransport } = require('@modelcontextprotocol/sdk/server/sse.js');
    let transport;
    listen(http.createServer(async (req, res) => {
      if (req.method === 'GET' && req.url === '/sse') {
        transport = new SSEServerTransport('/messages', res);
        await sdkServer().connect(transport);
      } else if (req.method === 'POST' && req.url.startsWith('/messages')) {
        await transport.handlePostMessage(req, res, JSON.parse(await readBody(req)));
      } else {
        res.writeHead(404).end();
      }
    }));
  } else if (mode === 'http-fake' || mode === 'status' || mode === 'endless' || mode === 'stringids') {
    let page = 0;
    listen(http.createServer(async (req, res) => {
      const msg = JSON.parse((await readBody(req)) || '{}');
      if (mode === 'status') return res.writeHead(Number(arg)).end('no');
      if (mode === 'http-fake') {
        console.log(`REQ ${msg.method} sid=${req.headers['mcp-session-id'] || ''} ver=${req.headers['mcp-protocol-version'] || ''}`);
      }
      if (msg.id === undefined) return res.writeHead(202).end();
      const id = mode === 'stringids' ? String(msg.id) : msg.id;
      if (msg.method === 'initialize') {
        const h = { 'Content-Type': 'application/json' };
        if (mode === 'http-fake') h['Mcp-Session-Id'] = 'sess-1';
        return res.writeHead(200, h).end(reply(id, initResult));
      }
      if (mode === 'endless') {
        page++;
        return res.writeHead(200, { 'Content-Type': 'application/json' })
          .end(reply(id, { tools: [{ name: 't' + page }], nextCursor: 'c' + page }));
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write('event: message\ndata: {"jsonrpc":"2.0","method":"notifications/message","params":{}}\n\n');
      res.end('data: ' + reply(id, { tools: [{ name: 'one' }, { name: 'two' }] }) + '\n\n');
    }));
  } else if (mode === 'foreign-sse') {
    const other = http.createServer((req, res) => {
      console.log('HIT ' + req.url);
      res.writeHead(202).end();
    });
    other.listen(0, '127.0.0.1', () => {
      const port = other.address().port;
      listen(http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(`event: endpoint\ndata: http://127.0.0.1:${port}/messages\n\n`);
      }));
    });
  } else if (mode.startsWith('stdio-')) {
    if (mode === 'stdio-die') {
      process.stderr.write('starting\nboom: the config is wrong\n');
      process.exit(3);
    }
    if (mode === 'stdio-silent') {
      spawn('sleep', ['300'], { stdio: 'ignore' });
      fs.writeFileSync(arg, String(process.pid));
    }
    const rl = require('readline').createInterface({ input: process.stdin });
    rl.on('line', (line) => {
      if (mode === 'stdio-silent') return;
      const msg = JSON.parse(line);
      if (msg.id === undefined) return;
      process.stdout.write('log: got ' + msg.method + '\n');
      process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'roots/list' }) + '\n');
      const result = msg.method === 'initialize' ? initResult : { tools: [] };
      process.stdout.write(reply(msg.id, result) + '\n');
    });
  }
}

main();
