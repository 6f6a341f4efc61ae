// A small client for pages that run local components through the component
// service. Dependency-free ES module: load it with <script type="module">.
//
//   import { ComponentService } from "./componentservice.js";
//   const svc = await ComponentService.connect("ws://127.0.0.1:7999");
//   const result = await svc.invoke(
//       { action: "so", component: "vlecho", params: "hi" },
//       { onProgress: (text) => console.log(text) });
//
// The service runs one component at a time and answers the requests of a
// connection in order, each with exactly one "return" frame, which a library
// component may precede with any number of "process" frames. The client
// therefore keeps one request in flight per socket and queues the rest: a
// "process" frame always belongs to the request in flight, and the "return"
// frame ends it.
//
// Failures reject with one of two errors:
//   ComponentError   the service answered with "code" 1 (params error, library
//                    not loadable, component failed...); carries code, msg and
//                    the whole result object untouched, and `kind`, a stable
//                    name for what happened (see errorKind).
//   ConnectionError  the service could not be reached, the connection dropped
//                    before the answer came, or the answer was not a result.
//                    A request whose connection dropped is never sent again: the
//                    component may already have run.

export const DEFAULT_URL = "ws://127.0.0.1:7999";

const kConnectTimeoutMs = 10000;
const kComponentsPath = "/components";

// The failure texts of the service, tried in order; the first match names
// the kind. Texts are the service's own (Chinese for the historic ones) and
// reach the page unchanged in `msg`; the kind is what a page should test.
const kFailureKinds = [
  ["refused", (m) => m === "params error"],             // nothing was run: not a valid request
  ["not_found", (m) => m.startsWith("动态库加载失败:")],  // library missing or not loadable
  ["no_entry", (m) => m.startsWith("未找到入口函数")],     // library without VLEntry
  ["start_failed", (m) => m.endsWith(" 进程启动失败")],    // process component missing or not started
  ["killed", (m) => m.startsWith("进程被信号终止:")],     // component ended by a signal (a crash)
  ["busy", (m) => /\bbusy\b|繁忙/i.test(m)],                // too many calls waiting; try later
  ["timeout", (m) => /\btime(d)?[ -]?out\b|超时/i.test(m)],  // the call ran past its time limit
];

// The stable kind of a failure text: "refused", "not_found", "no_entry",
// "start_failed", "killed", "busy", "timeout", or "failed" for any other text
// (the component's own failure message, or none).
export function errorKind(msg) {
  if (typeof msg !== "string") return "failed";
  for (const [kind, matches] of kFailureKinds) {
    if (matches(msg)) return kind;
  }
  return "failed";
}

// The service answered the request and reported a failure.
export class ComponentError extends Error {
  constructor(result) {
    const msg = typeof result.msg === "string" ? result.msg : "";
    super(msg ? `component failed: ${msg}` : "component failed");
    this.name = "ComponentError";
    this.code = result.code;
    this.msg = msg;
    this.kind = errorKind(msg);
    this.result = result;
  }
}

// No answer can come: not connected, connection lost, or a reply that is not
// a result object.
export class ConnectionError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = "ConnectionError";
  }
}

// Turns one reply text into the result object, or throws. Shared by the
// WebSocket and HTTP paths so both report the same way.
function parseResult(text) {
  let result;
  try {
    result = JSON.parse(text);
  } catch {
    const shown = text.length > 80 ? `${text.slice(0, 80)}...` : text;
    throw new ConnectionError(`the service sent a reply that is not JSON: "${shown}"`);
  }
  if (result === null || typeof result !== "object" || typeof result.code !== "number") {
    throw new ConnectionError("the service sent a reply without a result code");
  }
  if (result.code !== 0) throw new ComponentError(result);
  return result;
}

function requestText(request) {
  if (typeof request === "string") return request;
  if (request === null || typeof request !== "object") {
    throw new TypeError("a component request is an object such as {action, component, params}");
  }
  return JSON.stringify(request);
}

// "ws://host:port/x" -> "http://host:port"; "wss:" -> "https:".
function httpOrigin(wsUrl) {
  const u = new URL(wsUrl);
  u.protocol = u.protocol === "wss:" ? "https:" : "http:";
  return u.origin;
}

function report(err) {
  // A throwing onProgress must not break the queue; surface it as the
  // platform surfaces uncaught errors.
  if (typeof globalThis.reportError === "function") globalThis.reportError(err);
  else console.error(err);
}

export class ComponentService extends EventTarget {
  // Opens a connection and resolves once it is open. Rejects with a
  // ConnectionError when the service cannot be reached within
  // options.connectTimeoutMs (10 s by default).
  static async connect(url = DEFAULT_URL, options = {}) {
    const svc = new ComponentService(url, options);
    await svc.reconnect();
    return svc;
  }

  // Sends one request over HTTP ("POST /components") without keeping a
  // socket. baseUrl is the service's http origin ("http://127.0.0.1:7999" by
  // default; "" means the page's own origin). No progress arrives this way.
  static async invokeHttp(request, { baseUrl = httpOrigin(DEFAULT_URL), signal } = {}) {
    const body = requestText(request);
    let response;
    let text;
    try {
      // text/plain keeps this a "simple" cross-origin request: the service
      // answers with Access-Control-Allow-Origin: * but knows no preflight.
      response = await fetch(`${baseUrl}${kComponentsPath}`, {
        method: "POST",
        headers: { "Content-Type": "text/plain;charset=UTF-8" },
        body,
        signal,
      });
      text = await response.text();
    } catch (err) {
      if (err && err.name === "AbortError") throw err;
      throw new ConnectionError(`cannot reach the component service at ${baseUrl || "this origin"}`,
                                { cause: err });
    }
    if (!response.ok) {
      throw new ConnectionError(`the service answered HTTP ${response.status} ${response.statusText}`);
    }
    return parseResult(text);
  }

  constructor(url = DEFAULT_URL, options = {}) {
    super();
    this.url = url;
    this.connectTimeoutMs = options.connectTimeoutMs ?? kConnectTimeoutMs;
    this._ws = null;
    this._opening = null; // Promise while a connection is being opened
    this._queue = []; // requests not yet sent, oldest first
    this._current = null; // the request in flight
    this._closedByCaller = false;
  }

  // True while the socket is open.
  get connected() {
    return this._ws !== null && this._ws.readyState === 1;
  }

  // Number of requests not yet answered (in flight and queued).
  get pending() {
    return this._queue.length + (this._current ? 1 : 0);
  }

  // Opens the socket again after a drop or close(); resolves when open.
  // Resolves at once when already connected.
  reconnect() {
    this._closedByCaller = false;
    if (this.connected) return Promise.resolve();
    if (!this._opening) {
      this._opening = this._open().finally(() => {
        this._opening = null;
      });
    }
    return this._opening;
  }

  // Runs one component. Resolves with the result object ({code: 0, msg,
  // rsp_type, return_data?}); rejects with ComponentError or ConnectionError.
  // onProgress(text, frame) is called for each progress message of this
  // request. A client whose connection dropped reconnects first; one closed
  // with close() rejects.
  invoke(request, { onProgress } = {}) {
    let text;
    try {
      text = requestText(request);
    } catch (err) {
      return Promise.reject(err);
    }
    if (this._closedByCaller) {
      return Promise.reject(new ConnectionError("the client was closed"));
    }
    return new Promise((resolve, reject) => {
      this._queue.push({ text, onProgress, resolve, reject });
      if (this.connected) {
        this._pump();
      } else {
        // Failures of the attempt reach the queued requests through _failAll.
        this.reconnect().catch(() => {});
      }
    });
  }

  // The same request over HTTP to this client's service; see the static form.
  invokeHttp(request, options = {}) {
    return ComponentService.invokeHttp(request, { baseUrl: httpOrigin(this.url), ...options });
  }

  // Closes the socket; requests not yet answered reject with ConnectionError.
  close() {
    this._closedByCaller = true;
    const ws = this._ws;
    this._ws = null;
    if (ws) ws.close();
    this._failAll(new ConnectionError("the client was closed"));
  }

  _open() {
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(this.url);
      } catch (err) {
        const e = new ConnectionError(`bad service address ${this.url}`, { cause: err });
        this._failAll(e);
        reject(e);
        return;
      }
      ws.binaryType = "arraybuffer";
      let opened = false;
      const timer = setTimeout(() => {
        ws.close();
        fail(new ConnectionError(`no connection to ${this.url} within ${this.connectTimeoutMs} ms`));
      }, this.connectTimeoutMs);
      let failed = false;
      const fail = (err) => {
        clearTimeout(timer);
        if (failed) return; // the timer or onopen got here before onclose
        failed = true;
        if (this._ws === ws) this._ws = null;
        this._failAll(err);
        reject(err);
      };

      ws.onopen = () => {
        clearTimeout(timer);
        if (this._closedByCaller) {
          ws.close();
          fail(new ConnectionError("the client was closed"));
          return;
        }
        opened = true;
        this._ws = ws;
        this.dispatchEvent(new Event("open"));
        resolve();
        this._pump();
      };
      ws.onmessage = (ev) => {
        // Frames of a socket that was replaced can only answer its own request.
        if (this._current && this._current.ws === ws) this._onFrame(ev.data);
      };
      // Once open, an error is followed by close, which reports it. Before
      // that, some runtimes fire only the error: a refused connection.
      ws.onerror = () => {
        if (!opened) {
          fail(new ConnectionError(`cannot connect to the component service at ${this.url}`));
        }
      };
      ws.onclose = (ev) => {
        if (!opened) {
          fail(new ConnectionError(`cannot connect to the component service at ${this.url}`));
          return;
        }
        const err = new ConnectionError(
            `the connection to the component service closed (code ${ev.code})`);
        if (this._current && this._current.ws === ws) {
          const req = this._current;
          this._current = null;
          req.reject(err);
        }
        if (this._ws === ws) {
          this._ws = null;
          this._failAll(err);
          this.dispatchEvent(new Event("close"));
        } else {
          this._pump(); // a newer socket may be waiting for this one's request
        }
      };
    });
  }

  _pump() {
    if (this._current || this._queue.length === 0 || !this.connected) return;
    this._current = this._queue.shift();
    this._current.ws = this._ws;
    this._ws.send(this._current.text);
  }

  _onFrame(data) {
    const text = typeof data === "string" ? data : new TextDecoder().decode(data);
    const req = this._current;
    if (!req) return; // nothing asked: not ours to interpret

    let frame = null;
    try {
      frame = JSON.parse(text);
    } catch {
      // Not JSON: cannot be progress, so it is the (unusable) answer.
    }
    if (frame && frame.rsp_type === "process") {
      if (req.onProgress) {
        try {
          req.onProgress(typeof frame.process_msg === "string" ? frame.process_msg : "", frame);
        } catch (err) {
          report(err);
        }
      }
      return;
    }

    this._current = null;
    try {
      req.resolve(parseResult(text));
    } catch (err) {
      req.reject(err);
    }
    this._pump();
  }

  _failAll(err) {
    const all = this._current ? [this._current, ...this._queue] : this._queue;
    this._current = null;
    this._queue = [];
    for (const req of all) req.reject(err);
  }
}

export default ComponentService;
