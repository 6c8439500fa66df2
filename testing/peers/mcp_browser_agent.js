// An agent's side of the browser MCP server, on @modelcontextprotocol/sdk's
// client over streamable HTTP.
//
//   node mcp_browser_agent.js '<server entry JSON>'
//
// Connects with the entry's url and headers, prints "TOOLS <n>", then reads
// one JSON command per line on standard input, {"id", "tool", "args"}, and
// calls the tool without waiting for earlier calls; each answer is printed
// as one line {"id", "error": bool, "text", "images"} (an SDK failure as
// {"id", "failed": message}). A command {"id", "list": true} answers with
// the tools listed again, one "<name>|ro or rw|<description>" line each.
'use strict';
const readline = require('readline');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function main() {
  const entry = JSON.parse(process.argv[2]);
  const transport = new StreamableHTTPClientTransport(new URL(entry.url), {
    requestInit: { headers: entry.headers },
  });
  const client = new Client({ name: 'varnel-test-agent', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  process.stdout.write('TOOLS ' + tools.length + '\n');
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const cmd = JSON.parse(line);
    if (cmd.list) {
      client
        .listTools()
        .then(({ tools }) => {
          const text = tools
            .map((t) => t.name + '|' + (t.annotations && t.annotations.readOnlyHint ? 'ro' : 'rw') + '|' + t.description)
            .join('\n');
          process.stdout.write(JSON.stringify({ id: cmd.id, error: false, text, images: 0 }) + '\n');
        })
        .catch((e) => process.stdout.write(JSON.stringify({ id: cmd.id, failed: String(e && e.message) }) + '\n'));
      return;
    }
    client
      .callTool({ name: cmd.tool, arguments: cmd.args })
      .then((r) => {
        const text = r.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
        const images = r.content.filter((c) => c.type === 'image').length;
        process.stdout.write(JSON.stringify({ id: cmd.id, error: !!r.isError, text, images }) + '\n');
      })
      .catch((e) => process.stdout.write(JSON.stringify({ id: cmd.id, failed: String(e && e.message) }) + '\n'));
  });
  rl.on('close', () => client.close().then(() => process.exit(0)));
}

main().catch((e) => {
  process.stderr.write('agent: ' + (e && e.stack) + '\n');
  process.exit(2);
});
