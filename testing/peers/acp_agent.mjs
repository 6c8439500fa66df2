// A scripted ACP agent built on the protocol's own SDK. Every line the
// client sends is checked against the SDK's shipped JSON schema; the lines
// and any schema failures go to the file named by ACP_LOG.
//
//   node acp_agent.mjs <node_modules folder>
//
// ACP_CONFIG=1 offers modes, models and efforts as configuration options
// instead of the modes and models lists; ACP_CURRENT_MODEL names the
// current model of the list (m-medium when unset). What a prompt does depends on its
// text:
//   "hello"    two text chunks, then the end of the turn
//   "tool"     text, a shell tool call and its result, text
//   "edit"     an edit tool call with a diff, completed at once
//   "perm"     asks for permission and says which option it got
//   "cost N"   reports a running session cost of N US dollars
//   "context"  reports 150,000 of 100,000 tokens used
//   "refuse"   ends the turn as a refusal
// session/load replays a text chunk and a cost of 3.00 before it answers.
//
// Sign-in: ACP_AUTH=none offers no methods; ACP_AUTH=optional one env_var
// method ("opt") whose one variable is optional; ACP_AUTH=all offers an env_var
// method ("key": TEST_AGENT_KEY, TEST_AGENT_USER and an optional one), a terminal
// method ("tty", with the argument --login and TEST_LOGIN=1) and one the
// agent carries out itself ("web"), in that order. With ACP_AUTH set,
// session/new is refused until the agent is signed in: TEST_AGENT_KEY is set
// or the file ACP_LOGIN_FILE exists. "authenticate" of "web" prints a link
// on standard error (and one on standard output, which is no sign-in link),
// opens another through $BROWSER, then waits until ACP_LOGIN_FILE exists;
// ACP_WEB_FAIL=1 makes it fail instead. Started with --login the program is
// the terminal login: it asks for a code in colour, and "good" signs it in.
// ACP_SESSION_HANG=1 makes session/new never answer. --version prints one.
// Each start appends the process id to the file ACP_PIDS when it is set.
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.argv[2];
const loginFile = process.env.ACP_LOGIN_FILE;
if (process.env.ACP_PIDS) appendFileSync(process.env.ACP_PIDS, process.pid + "\n");
if (process.argv.includes("--version")) {
  console.log("test-agent 1.4.2");
  process.exit(0);
}
if (process.argv.includes("--login")) {
  if (process.env.TEST_LOGIN !== "1") {
    console.log("the login was started without TEST_LOGIN");
    process.exit(2);
  }
  process.stdout.write("\x1b[1;32mEnter the code:\x1b[0m \r\n\x1b]0;login\x07");
  let typed = "";
  process.stdin.on("data", (d) => {
    typed += d.toString("utf8");
    const nl = typed.search(/[\r\n]/);
    if (nl < 0) return;
    if (typed.slice(0, nl) === "good") {
      writeFileSync(loginFile, "signed in\n");
      process.stdout.write("\x1b[32mSigned in.\x1b[0m\r\n");
      process.exit(0);
    }
    process.stdout.write("\x1b[31mWrong code.\x1b[0m\r\nNo sign-in this time.\r\n");
    process.exit(1);
  });
  await new Promise(() => {});
}
const acp = await import(pathToFileURL(path.join(modules, "@agentclientprotocol/sdk/dist/v1/stable/acp.js")));
const require = createRequire(path.join(modules, "noop.js"));
const Ajv2020 = require("ajv/dist/2020").default;
const schema = require("@agentclientprotocol/sdk/schema/v1/schema.json");

const logFile = process.env.ACP_LOG;
const log = (line) => {
  if (logFile) appendFileSync(logFile, line + "\n");
};

// The client's side of the schema, and the params of each method it sends.
const ajv = new Ajv2020({ strict: false, allErrors: false, validateFormats: false });
ajv.addSchema(schema, "acp");
const envelope = ajv.compile({ ...schema.anyOf.find((s) => s.title === "Client"), $defs: schema.$defs });
const byMethod = {
  initialize: "InitializeRequest",
  authenticate: "AuthenticateRequest",
  "session/new": "NewSessionRequest",
  "session/load": "LoadSessionRequest",
  "session/resume": "ResumeSessionRequest",
  "session/prompt": "PromptRequest",
  "session/set_mode": "SetSessionModeRequest",
  "session/set_config_option": "SetSessionConfigOptionRequest",
  "session/cancel": "CancelNotification",
};
const check = (line) => {
  log("IN " + line);
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    log("SCHEMA not JSON");
    return;
  }
  if (!envelope(m)) log("SCHEMA envelope " + JSON.stringify(envelope.errors));
  let def = byMethod[m.method];
  if (!m.method && m.result !== undefined) def = "RequestPermissionResponse";
  if (def) {
    const v = ajv.getSchema("acp#/$defs/" + def);
    const body = m.method ? m.params : m.result;
    if (!v(body)) log("SCHEMA " + def + " " + JSON.stringify(v.errors));
  }
};

let pending = "";
const input = new ReadableStream({
  start(ctrl) {
    process.stdin.on("data", (d) => {
      pending += d.toString("utf8");
      for (let i; (i = pending.indexOf("\n")) >= 0; ) {
        check(pending.slice(0, i));
        pending = pending.slice(i + 1);
      }
      ctrl.enqueue(new Uint8Array(d));
    });
    process.stdin.on("end", () => ctrl.close());
  },
});
const output = new WritableStream({
  write(chunk) {
    return new Promise((resolve) => process.stdout.write(chunk, resolve));
  },
});

const config = process.env.ACP_CONFIG === "1";
const auth = process.env.ACP_AUTH;
const authMethods = () => {
  if (!auth) return [{ id: "test-login", name: "Test login" }];
  if (auth === "none") return [];
  if (auth === "optional") {
    const vars = [{ name: "TEST_AGENT_REGION", label: "Region", optional: true }];
    return [{ id: "opt", name: "Region", type: "env_var", vars }];
  }
  return [
    {
      id: "key",
      name: "API key",
      type: "env_var",
      vars: [
        { name: "TEST_AGENT_KEY", label: "Test key" },
        { name: "TEST_AGENT_USER", label: "", secret: false },
        { name: "TEST_AGENT_REGION", label: "Region", secret: null, optional: true },
      ],
    },
    { id: "tty", name: "", type: "terminal", args: ["--login"], env: { TEST_LOGIN: "1" } },
    { id: "web", name: "Web login", description: "in a browser" },
  ];
};
const signedIn = () => !auth || auth === "none" || auth === "optional" || !!process.env.TEST_AGENT_KEY || existsSync(loginFile);
const until = (test) =>
  new Promise((resolve) => {
    const look = () => (test() ? resolve() : setTimeout(look, 20));
    look();
  });
const state = { mode: "default", model: "m-medium", thought: "medium", cancel: null };

const modes = {
  currentModeId: "default",
  availableModes: [
    { id: "default", name: "Default" },
    { id: "plan", name: "Plan" },
    { id: "Bypass Permissions", name: "Bypass Permissions" },
  ],
};
const models = {
  currentModelId: process.env.ACP_CURRENT_MODEL || "m-medium",
  availableModels: [
    { modelId: "m-low", name: "M (Low)" },
    { modelId: "m-medium", name: "M (Medium)" },
    { modelId: "m-high", name: "M (High)" },
    { modelId: "other", name: "Other" },
  ],
};
const configOptions = () => [
  {
    id: "mode-opt",
    name: "Mode",
    category: "mode",
    type: "select",
    currentValue: state.mode,
    options: [
      { value: "default", name: "Default" },
      { value: "plan", name: "Plan" },
    ],
  },
  {
    id: "model-opt",
    name: "Model",
    category: "model",
    type: "select",
    currentValue: state.model,
    options: [
      { group: "main", name: "Main", options: [{ value: "fast", name: "Fast" }] },
      { value: "smart", name: "Smart" },
    ],
  },
  {
    id: "thought-opt",
    name: "Thinking",
    category: "thought_level",
    type: "select",
    currentValue: state.thought,
    options: [
      { value: "low", name: "Low" },
      { value: "medium", name: "Medium" },
      { value: "high", name: "High" },
    ],
  },
];
const offer = () => (config ? { configOptions: configOptions() } : { modes, models });

const update = (client, sessionId, u) => client.notify("session/update", { sessionId, update: u });
const chunk = (client, sessionId, text) =>
  update(client, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });

const app = acp
  .agent({ name: "varnel-test-agent" })
  .onRequest(acp.methods.agent.initialize, async () => ({
    protocolVersion: 1,
    agentCapabilities: { loadSession: true },
    authMethods: authMethods(),
  }))
  .onRequest(acp.methods.agent.authenticate, async ({ params }) => {
    if (auth && params.methodId === "web") {
      console.log("see https://login.example.test/stdout-link");
      console.error("Open \x1b[4mhttps://login.example.test/device?code=W-1\x1b[0m to sign in.");
      if (process.env.BROWSER) execFileSync(process.env.BROWSER, ["https://login.example.test/opened"]);
      if (process.env.ACP_WEB_FAIL === "1") throw acp.RequestError.internalError({}, "The page said no.\nmore");
      await until(() => existsSync(loginFile));
    }
    return {};
  })
  .onRequest(acp.methods.agent.session.new, async () => {
    if (process.env.ACP_SESSION_HANG === "1") await new Promise(() => {});
    if (!signedIn()) throw acp.RequestError.authRequired();
    if (config) state.model = "smart";
    return { sessionId: "sdk-1", ...offer() };
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    await chunk(client, params.sessionId, "an old answer");
    await update(client, params.sessionId, {
      sessionUpdate: "usage_update",
      used: 10,
      size: 100,
      cost: { amount: 3.0, currency: "USD" },
    });
    return offer();
  })
  .onRequest(acp.methods.agent.session.setMode, async ({ params }) => {
    state.mode = params.modeId;
    return {};
  })
  .onRequest(acp.methods.agent.session.setConfigOption, async ({ params }) => {
    if (params.configId === "mode-opt") state.mode = params.value;
    if (params.configId === "model-opt") state.model = params.value;
    if (params.configId === "thought-opt") state.thought = params.value;
    return { configOptions: configOptions() };
  })
  .onRequest("*", async ({ method, params }) => {
    if (method === "session/set_model") {
      state.model = params.modelId;
      return {};
    }
    throw acp.RequestError.methodNotFound(method);
  })
  .onNotification(acp.methods.agent.session.cancel, async () => {
    if (state.cancel) state.cancel();
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const sid = params.sessionId;
    const text = params.prompt.map((b) => b.text).join("");
    const cancelled = new Promise((resolve) => (state.cancel = () => resolve("cancelled")));
    if (text === "hello") {
      await chunk(client, sid, "Hel");
      await chunk(client, sid, "lo");
      await update(client, sid, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "hm" } });
      await chunk(client, sid, "[MODE_UPDATE] plan");
    } else if (text === "tool") {
      await chunk(client, sid, "Looking.");
      await update(client, sid, {
        sessionUpdate: "tool_call",
        toolCallId: "t1",
        title: "List files",
        kind: "execute",
        status: "pending",
        rawInput: { CommandLine: "ls -la" },
      });
      await update(client, sid, {
        sessionUpdate: "tool_call_update",
        toolCallId: "t1",
        status: "completed",
        content: [{ type: "content", content: { type: "text", text: "a.txt" } }],
      });
      await chunk(client, sid, "Done.");
    } else if (text === "edit") {
      await update(client, sid, {
        sessionUpdate: "tool_call",
        toolCallId: "t2",
        title: "Edit a.txt",
        kind: "edit",
        status: "completed",
        content: [{ type: "diff", path: "/w/a.txt", oldText: "x", newText: "y" }],
      });
    } else if (text === "perm") {
      const asked = client.request("session/request_permission", {
        sessionId: sid,
        toolCall: { toolCallId: "t3", title: "Run rm", kind: "execute", rawInput: { CommandLine: "rm -rf build" } },
        options: [
          { optionId: "yes", name: "Yes", kind: "allow_once" },
          { optionId: "always", name: "Always", kind: "allow_always" },
          { optionId: "no", name: "No", kind: "reject_once" },
        ],
      });
      const got = await Promise.race([asked, cancelled]);
      if (got === "cancelled") return { stopReason: "cancelled" };
      const outcome = got.outcome.outcome === "selected" ? got.outcome.optionId : "cancelled";
      await chunk(client, sid, "chose " + outcome);
      if (outcome === "cancelled") {
        // An interrupt answers the request before it sends session/cancel.
        const how = await cancelled;
        return { stopReason: how };
      }
    } else if (text.startsWith("cost ")) {
      await update(client, sid, {
        sessionUpdate: "usage_update",
        used: 10,
        size: 0,
        cost: { amount: Number(text.slice(5)), currency: "usd" },
      });
    } else if (text === "context") {
      await update(client, sid, { sessionUpdate: "usage_update", used: 150000, size: 100000 });
    } else if (text === "refuse") {
      return { stopReason: "refusal" };
    }
    return { stopReason: "end_turn", usage: { inputTokens: 5, outputTokens: 7, totalTokens: 12 } };
  });

const conn = app.connect(acp.ndJsonStream(output, input));
await conn.closed;
