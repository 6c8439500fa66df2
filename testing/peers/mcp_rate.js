// Tool calls a second through @modelcontextprotocol/sdk's client over
// streamable HTTP, one call after another, for the benchmarks.
//
//   node mcp_rate.js '<server entry JSON>' TOOL SECONDS
//
// Connects with the entry's url and headers, warms up with a few calls,
// then calls TOOL without arguments for SECONDS and prints
// "RATE <calls per second> <calls>" (an error result or failure prints
// "FAILED <why>").
'use strict';
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function main() {
  const entry = JSON.parse(process.argv[2]);
  const tool = process.argv[3];
  const seconds = Number(process.argv[4] || '3');
  const transport = new StreamableHTTPClientTransport(new URL(entry.url), {
    requestInit: { headers: entry.headers || {} },
  });
  const client = new Client({ name: 'varnel-bench', version: '1.0.0' });
  await client.connect(transport);
  const call = async () => {
    const r = await client.callTool({ name: tool, arguments: {} });
    if (r.isError) throw new Error(r.content.map((c) => c.text).join(' '));
  };
  for (let i = 0; i < 20; i++) await call();
  let calls = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < end) {
    await call();
    calls++;
  }
  const took = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write('RATE ' + (calls / took).toFixed(1) + ' ' + calls + '\n');
  await client.close();
}

main().catch((e) => {
  process.stdout.write('FAILED ' + String(e && e.message) + '\n');
  process.exit(2);
});
