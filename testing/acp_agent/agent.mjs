// A scriptable coding agent for the gateway's tests and benchmark. It speaks
// the Agent Client Protocol through the official SDK (@agentclientprotocol/sdk,
// pinned in package.json); with --mode rpc it speaks the gateway's own
// JSON-lines RPC, and with --mode acp-plain the same ACP lines as the SDK
// path's echo turn written by hand, with the same per-line work as the rpc
// mode (one JSON.parse per line read, one JSON.stringify and one write per
// message), so one piece of agent logic can be measured on both protocols.
//
//   node agent.mjs [--state DIR] [--no-load] [--image] [--hang-init] [--chunks N]
//   node agent.mjs ... --mode rpc --cwd DIR [other gateway flags]
//   node agent.mjs --mode acp-plain [--chunks N]
//
// The rpc and acp-plain modes answer every prompt with the echo turn below;
// acp-plain keeps no state, so like the SDK path without --state it refuses
// every session/load, and it answers other methods with the SDK's errors.
//
// --state DIR   sessions are stored as DIR/<sessionId>.json (history replayed
//               by session/load), and DIR/events.log gets one line per notable
//               request ("cancel <sessionId>", "new <sessionId>", ...).
// --no-load     do not advertise loadSession.
// --image       advertise image prompts.
// --hang-init   never answer initialize.
// --ignore-cancel  log session/cancel but go on (and keep its input open).
//
// The first word of the prompt text's last line picks what the turn does:
//   whoami          answers "session=<id> pid=<pid> history=<n>" (n = earlier
//                   prompts of the session, across loads)
//   think           a thought chunk, then "done thinking"
//   tool            one tool call (title "Read notes.txt") with two updates
//   plan            a plan with two entries, then "planned"
//   permission      asks for permission (three options) and answers with the
//                   outcome: "outcome=selected:<optionId>" or "outcome=cancelled"
//   slow            a tool call "Wait for cancel", "working…", then waits for
//                   session/cancel (stopReason cancelled)
//   crash           a chunk, then exits with status 3
//   garbage         writes a line that is not JSON-RPC, then answers "ok"
//   read PATH       fs/read_text_file; answers the content or "read error: …"
//   write PATH TEXT fs/write_text_file; answers "written" or "write error: …"
//   blocks          lists the prompt's content blocks ("text", "resource_link
//                   <uri>", "image <mimeType>")
//   refuse          stopReason refusal; maxtokens: a chunk and max_tokens
//   fail            the prompt fails with a JSON-RPC error "model unavailable"
//   anything else   "echo: <text>" in a few chunks (--chunks N: N chunks)
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { Readable, Writable } from "node:stream";

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const value = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const stateDir = value("--state", "");
const chunksWanted = Number(value("--chunks", "3"));

function logEvent(line) {
  if (stateDir) fs.appendFileSync(path.join(stateDir, "events.log"), line + "\n");
}

// The text of an answer, cut into the chunks it streams in.
function chunksOf(text, n) {
  const out = [];
  const size = Math.max(1, Math.ceil(text.length / Math.max(1, n)));
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

const mode = value("--mode", "");
if (mode === "rpc") {
  runRpc();
} else if (mode === "acp-plain") {
  runAcpPlain();
} else if (mode === "") {
  await runAcp();
} else {
  // A stale copy of this file would otherwise answer in the SDK mode and the
  // benchmark would compare the wrong agents.
  process.stderr.write(`agent.mjs: unknown --mode ${mode}\n`);
  process.exit(2);
}

// ---- the gateway's JSON-lines RPC ------------------------------------------------

function runRpc() {
  const write = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      return;
    }
    if (cmd.type === "get_state") {
      write({ type: "response", id: cmd.id, command: "get_state", success: true, data: { sessionFile: "rpc-session" } });
    } else if (cmd.type === "prompt") {
      write({ type: "response", id: cmd.id, command: "prompt", success: true });
      const text = "echo: " + cmd.message;
      for (const delta of chunksOf(text, chunksWanted)) {
        write({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta } });
      }
      write({ type: "message_end", message: { role: "assistant", stopReason: "stop", content: [{ type: "text", text }] } });
      write({ type: "agent_end" });
    } else if (cmd.type === "abort") {
      rl.close();
    } else if (cmd.id) {
      write({ type: "response", id: cmd.id, command: cmd.type, success: false, error: "unknown command" });
    }
  });
  rl.on("close", () => process.exit(0));
}

// ---- the Agent Client Protocol by hand -------------------------------------------

// The lines are those the SDK path writes for the same requests (initialize,
// session/new, an echo session/prompt), byte for byte apart from the session
// id's random part.
function runAcpPlain() {
  const write = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
  const sessions = new Set();
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== "object" || msg.id === undefined) return;  // notifications: session/cancel
    const id = msg.id;
    const params = msg.params || {};
    if (msg.method === "initialize") {
      write({
        jsonrpc: "2.0",
        id,
        result: {
          protocolVersion: 1,
          agentCapabilities: { loadSession: true, promptCapabilities: { image: false, audio: false, embeddedContext: false } },
          authMethods: [],
        },
      });
    } else if (msg.method === "session/new") {
      const sessionId = "sess-" + process.pid + "-" + Math.random().toString(36).slice(2, 10);
      sessions.add(sessionId);
      write({ jsonrpc: "2.0", id, result: { sessionId } });
    } else if (msg.method === "session/prompt") {
      const sessionId = params.sessionId;
      if (!sessions.has(sessionId)) {
        write({ jsonrpc: "2.0", id, error: { code: -32002, message: "Resource not found", data: { sessionId } } });
        return;
      }
      const text = (params.prompt || []).filter((b) => b.type === "text").map((b) => b.text).join("\n");
      for (const c of chunksOf("echo: " + text, chunksWanted)) {
        write({
          jsonrpc: "2.0",
          method: "session/update",
          params: { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: c } } },
        });
      }
      write({ jsonrpc: "2.0", id, result: { stopReason: "end_turn" } });
    } else if (msg.method === "session/load") {
      const uri = params.sessionId;
      write({ jsonrpc: "2.0", id, error: { code: -32002, message: "Resource not found: " + uri, data: { uri } } });
    } else {
      write({
        jsonrpc: "2.0",
        id,
        error: { code: -32601, message: '"Method not found": ' + msg.method, data: { method: msg.method } },
      });
    }
  });
  rl.on("close", () => process.exit(0));
}

// ---- the Agent Client Protocol ---------------------------------------------------

async function runAcp() {
  const acp = await import("@agentclientprotocol/sdk");
  const { agent, methods, ndJsonStream, RequestError, PROTOCOL_VERSION } = acp;

  const sessions = new Map();  // id -> {cwd, history: [{user, agent}], cancel: AbortController|null}

  const sessionFile = (id) => path.join(stateDir, id.replace(/[^A-Za-z0-9_-]/g, "_") + ".json");
  const save = (id, s) => {
    if (stateDir) fs.writeFileSync(sessionFile(id), JSON.stringify({ cwd: s.cwd, history: s.history }));
  };

  const app = agent({ name: "parley-test-agent" })
    .onRequest(methods.agent.initialize, async () => {
      if (flag("--hang-init")) await new Promise(() => {});
      return {
        protocolVersion: PROTOCOL_VERSION,
        agentCapabilities: {
          loadSession: !flag("--no-load"),
          promptCapabilities: { image: flag("--image"), audio: false, embeddedContext: false },
        },
        authMethods: [],
      };
    })
    .onRequest(methods.agent.session.new, async ({ params }) => {
      const id = "sess-" + process.pid + "-" + Math.random().toString(36).slice(2, 10);
      const s = { cwd: params.cwd, history: [], cancel: null };
      sessions.set(id, s);
      save(id, s);
      logEvent("new " + id + " cwd=" + params.cwd + " mcp=" + JSON.stringify(params.mcpServers));
      return { sessionId: id };
    })
    .onRequest(methods.agent.session.load, async ({ params, client }) => {
      let stored;
      try {
        stored = stateDir ? JSON.parse(fs.readFileSync(sessionFile(params.sessionId), "utf8")) : null;
      } catch {
        stored = null;
      }
      if (!stored) throw RequestError.resourceNotFound(params.sessionId);
      const s = { cwd: params.cwd, history: stored.history, cancel: null };
      sessions.set(params.sessionId, s);
      logEvent("load " + params.sessionId);
      for (const turn of s.history) {
        await client.notify(methods.client.session.update, {
          sessionId: params.sessionId,
          update: { sessionUpdate: "user_message_chunk", content: { type: "text", text: turn.user } },
        });
        await client.notify(methods.client.session.update, {
          sessionId: params.sessionId,
          update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "replayed: " + turn.agent } },
        });
      }
      return {};
    })
    .onNotification(methods.agent.session.cancel, async ({ params }) => {
      logEvent("cancel " + params.sessionId);
      if (flag("--ignore-cancel")) return;
      const s = sessions.get(params.sessionId);
      if (s && s.cancel) s.cancel.abort();
    })
    .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
      const s = sessions.get(params.sessionId);
      if (!s) throw RequestError.sessionNotFound(params.sessionId);
      const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("\n");
      const lines = text.trim().split("\n");
      const [word, ...rest] = lines[lines.length - 1].trim().split(/\s+/);
      const sid = params.sessionId;
      const update = (u) => client.notify(methods.client.session.update, { sessionId: sid, update: u });
      const say = async (t) => {
        for (const c of chunksOf(t, chunksWanted)) {
          await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: c } });
        }
      };
      s.cancel = new AbortController();
      let answer = "";
      let stopReason = "end_turn";
      const reply = async (t) => {
        answer += t;
        await say(t);
      };
      try {
        switch (word) {
          case "whoami":
            await reply(`session=${sid} pid=${process.pid} history=${s.history.length}`);
            break;
          case "think":
            await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "pondering the question" } });
            await reply("done thinking");
            break;
          case "tool":
            await update({ sessionUpdate: "tool_call", toolCallId: "call-1", title: "Read notes.txt", kind: "read", status: "pending" });
            await update({ sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "in_progress" });
            await update({ sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed" });
            await reply("tool done");
            break;
          case "plan":
            await update({
              sessionUpdate: "plan",
              entries: [
                { content: "Read the code", priority: "high", status: "completed" },
                { content: "Write the fix", priority: "medium", status: "in_progress" },
              ],
            });
            await reply("planned");
            break;
          case "permission": {
            await update({ sessionUpdate: "tool_call", toolCallId: "call-p", title: "Delete build/", kind: "delete", status: "pending" });
            const res = await client.request(methods.client.session.requestPermission, {
              sessionId: sid,
              toolCall: { toolCallId: "call-p", title: "Delete build/" },
              options: [
                { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
                { optionId: "allow-always", name: "Always allow", kind: "allow_always" },
                { optionId: "reject", name: "Reject", kind: "reject_once" },
              ],
            });
            const o = res.outcome;
            logEvent("permission " + (o.outcome === "selected" ? "selected:" + o.optionId : o.outcome));
            if (s.cancel.signal.aborted) {
              stopReason = "cancelled";
              break;
            }
            await reply(o.outcome === "selected" ? "outcome=selected:" + o.optionId : "outcome=cancelled");
            break;
          }
          case "slow":
            await update({ sessionUpdate: "tool_call", toolCallId: "call-w", title: "Wait for cancel", kind: "other", status: "in_progress" });
            await reply("working…");
            await new Promise((resolve) => s.cancel.signal.addEventListener("abort", resolve, { once: true }));
            stopReason = "cancelled";
            break;
          case "crash":
            await say("about to crash");
            process.exit(3);
            break;
          case "garbage":
            process.stdout.write("this line is not JSON-RPC\n");
            await reply("ok");
            break;
          case "read":
            try {
              const r = await client.request(methods.client.fs.readTextFile, { sessionId: sid, path: rest[0] });
              await reply("content=" + r.content);
            } catch (e) {
              await reply("read error: " + e.message);
            }
            break;
          case "write":
            try {
              await client.request(methods.client.fs.writeTextFile, { sessionId: sid, path: rest[0], content: rest.slice(1).join(" ") });
              await reply("written");
            } catch (e) {
              await reply("write error: " + e.message);
            }
            break;
          case "blocks":
            await reply(
              "blocks: " +
                params.prompt
                  .map((b) => (b.type === "resource_link" ? "resource_link " + b.uri : b.type === "image" ? "image " + b.mimeType : b.type))
                  .join(", "),
            );
            break;
          case "refuse":
            stopReason = "refusal";
            break;
          case "maxtokens":
            await reply("partial");
            stopReason = "max_tokens";
            break;
          case "fail":
            throw new RequestError(-32603, "model unavailable");
          default:
            await reply("echo: " + text);
        }
      } finally {
        s.cancel = null;
      }
      s.history.push({ user: text, agent: answer });
      save(sid, s);
      return { stopReason };
    });

  const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
  const conn = app.connect(stream);
  await conn.closed;
  if (flag("--ignore-cancel")) await new Promise(() => {});  // outlives its input
  process.exit(0);
}
