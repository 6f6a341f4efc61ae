// Starts the real component service from its run folder for the Node and
// browser tests (the Node twin of tests/support/vltest.py's Service): always on
// 127.0.0.1, on an ephemeral port unless a port is asked for, with the port
// read from the service's "listening on 127.0.0.1:PORT" line.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const RUN_DIR = process.env.VL_RUN_DIR || "";
export const BINARY_DIR = process.env.VL_BINARY_DIR || "";

const kReady = /listening on 127\.0\.0\.1:(\d+)/;

// Polls cond() until it returns a truthy value, which is returned. No fixed
// sleeps: the interval only paces the polling.
export async function waitFor(cond, { timeoutMs = 10000, intervalMs = 20, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// A port that nobody listened on a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export class Service {
  // `args`: more options; `env`: the environment (this process's by
  // default); `configText`: the only settings file read (XDG_CONFIG_HOME
  // points into a temporary folder too, so the machine's settings never
  // leak in).
  constructor({ runDir = RUN_DIR, port = 0, args = [], env = process.env, configText = "" } = {}) {
    if (!runDir) throw new Error("VL_RUN_DIR is not set");
    this.runDir = runDir;
    this.askedPort = port;
    this.args = args;
    this.env = env;
    this.configText = configText;
    this.configHome = null;
    this.port = null;
    this.lines = [];
    this.proc = null;
    this.exited = null; // Promise of {code, signal}
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  get wsUrl() {
    return `ws://127.0.0.1:${this.port}`;
  }

  output() {
    return this.lines.join("\n");
  }

  async start({ timeoutMs = 20000 } = {}) {
    const exe = path.join(this.runDir, "componentservice");
    if (!fs.existsSync(exe)) throw new Error(`${exe} is not built`);
    this.configHome = fs.mkdtempSync(path.join(os.tmpdir(), "svc-config-"));
    const configFile = path.join(this.configHome, "test.conf");
    fs.writeFileSync(configFile, this.configText);
    this.proc = spawn(exe, ["--config", configFile, "--listen", `127.0.0.1:${this.askedPort}`,
                            ...this.args], {
      cwd: this.runDir,
      env: { ...this.env, XDG_CONFIG_HOME: this.configHome },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => {
      this.proc.on("exit", (code, signal) => resolve({ code, signal }));
    });
    let partial = "";
    const collect = (chunk) => {
      partial += chunk.toString("utf8");
      const parts = partial.split("\n");
      partial = parts.pop();
      this.lines.push(...parts);
    };
    this.proc.stdout.on("data", collect);
    this.proc.stderr.on("data", collect);

    let gone = false;
    this.exited.then(() => (gone = true));
    const m = await waitFor(
        () => {
          if (gone) throw new Error(`componentservice ended before listening:\n${this.output()}`);
          for (const line of this.lines) {
            const hit = kReady.exec(line);
            if (hit) return hit;
          }
          return null;
        },
        { timeoutMs, what: "componentservice to listen" });
    this.port = Number(m[1]);
    return this;
  }

  // Ends the service (SIGTERM, then SIGKILL after timeoutMs); resolves with
  // its exit {code, signal}.
  async stop(signal = "SIGTERM", { timeoutMs = 10000 } = {}) {
    if (!this.proc) return null;
    let status;
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill(signal);
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), timeoutMs);
      status = await this.exited;
      clearTimeout(timer);
    } else {
      status = await this.exited;
    }
    if (this.configHome) fs.rmSync(this.configHome, { recursive: true, force: true });
    return status;
  }
}

// Starts a service and hands it to fn; stops it however fn ends.
export async function withService(fn, options) {
  const svc = await new Service(options).start();
  try {
    return await fn(svc);
  } finally {
    await svc.stop();
  }
}
