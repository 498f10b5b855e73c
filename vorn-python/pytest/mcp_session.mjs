// The MCP SDK's own client over run_mcp: spawns Debian's interpreter running
// vorn._native.run_mcp(STATE) and runs one session. Prints one JSON line:
// the tool names and the text of a vorn_status call. Test-only.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [python, state] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: python,
  args: ["-c", "import sys, vorn._native as n; n.run_mcp(sys.argv[1])", state],
  // The interpreter, not Node, takes the sanitizer build's preload.
  env: process.env.VORN_NATIVE_PRELOAD
    ? { ...process.env, LD_PRELOAD: process.env.VORN_NATIVE_PRELOAD }
    : process.env,
});
const client = new Client({ name: "vorn-native-test", version: "1.0.0" });
await client.connect(transport);
const tools = await client.listTools();
const status = await client.callTool({ name: "vorn_status", arguments: {} });
const compose = await client.callTool({ name: "vorn_compose_plan", arguments: { source: "services: [" } });
console.log(JSON.stringify({
  tools: tools.tools.map((t) => t.name),
  status: status.content.map((c) => c.text).join(""),
  status_error: status.isError === true,
  compose_error: compose.isError === true,
}));
await client.close();
