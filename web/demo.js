// The demo page: send a component request over WebSocket or HTTP, watch its
// progress messages arrive and read the formatted result.
import { ComponentService, ComponentError, DEFAULT_URL } from "./componentservice.js";

// The components built with the service, offered as one-click presets.
const PRESETS = [
  { label: "library: echo", action: "so", component: "vlecho", params: "hello from the demo page" },
  { label: "library: failure", action: "so", component: "vlecho", params: "fail" },
  { label: "process: result", action: "exe", component: "vlproc", params: "hello" },
  { label: "process: exit 3", action: "exe", component: "vlproc", params: "hello exit=3" },
  { label: "missing library", action: "so", component: "nosuch", params: "" },
];

// What each kind of failure means, in English, shown beside the service's own
// text (which stays as it came, often in Chinese).
const EXPLANATIONS = {
  refused: ["Request refused",
            "The service ran nothing: this is not a request it accepts. Check action, component " +
            "(a plain name inside the component folders) and, for a process component, a string params."],
  not_found: ["Library component not loaded",
              "The service could not load <name>.so from its own folder: the file is missing, or it " +
              "needs a library or symbol that is missing. The service's log says which."],
  no_entry: ["No entry function",
             "The library loaded but exports no VLEntry. Define it with VL_EXPORT from vlcomponent.h."],
  start_failed: ["Process component not started",
                 "The program is missing from components/ or could not be started."],
  killed: ["Component ended by a signal",
           "The component crashed or was killed before it answered. The next call starts it afresh."],
  busy: ["Service busy", "Too many calls are waiting. Try again in a moment."],
  timeout: ["Time limit reached", "The component ran longer than the service allows and was ended."],
  failed: ["The component failed", "The component ran and reported a failure in its own words."],
};
const kCjk = /[\u3000-\u9fff]/;

const $ = (id) => document.getElementById(id);

// The service that served this page, else the usual local address; a
// "?service=ws://host:port" query overrides both.
function initialUrl() {
  const asked = new URLSearchParams(location.search).get("service");
  if (asked) return asked;
  if (location.protocol === "http:") return `ws://${location.host}`;
  if (location.protocol === "https:") return `wss://${location.host}`;
  return DEFAULT_URL;
}

let svc = null;
let running = false;

function setStatus(state, text) {
  const el = $("status");
  el.dataset.state = state;
  el.textContent = text;
}

function httpBase() {
  const u = new URL(svc ? svc.url : $("url").value);
  return `${u.protocol === "wss:" ? "https:" : "http:"}//${u.host}`;
}

async function connect() {
  const url = $("url").value.trim();
  if (svc) svc.close();
  svc = new ComponentService(url, { connectTimeoutMs: 5000 });
  const mine = svc;
  svc.addEventListener("open", () => {
    if (svc === mine) setStatus("connected", "connected");
  });
  svc.addEventListener("close", () => {
    if (svc === mine) setStatus("disconnected", "disconnected: reconnects on the next run");
  });
  setStatus("connecting", "connecting…");
  try {
    await svc.reconnect();
  } catch (err) {
    if (svc === mine) setStatus("unreachable", `not reachable at ${url}`);
  }
}

function clearOutput() {
  $("progress").replaceChildren();
  $("progress-count").textContent = "0";
  $("progress-empty").hidden = false;
  $("error").hidden = true;
  $("error").replaceChildren();
  delete $("error").dataset.kind;
  $("outcome").textContent = "";
  $("outcome").dataset.outcome = "";
}

function addProgress(text) {
  const li = document.createElement("li");
  const time = document.createElement("time");
  time.textContent = new Date().toLocaleTimeString();
  const msg = document.createElement("span");
  msg.textContent = text;
  li.append(time, msg);
  $("progress").append(li);
  $("progress-count").textContent = String($("progress").children.length);
  $("progress-empty").hidden = true;
}

function showResult(result, outcome, label) {
  $("outcome").textContent = label;
  $("outcome").dataset.outcome = outcome;
  $("result").textContent = JSON.stringify(result, null, 2);
}

function showError(title, detail, original) {
  const box = $("error");
  const strong = document.createElement("strong");
  strong.textContent = title;
  const p = document.createElement("p");
  p.textContent = detail;
  box.replaceChildren(strong, p);
  if (original !== undefined) {
    const said = document.createElement("p");
    said.className = "original";
    const label = document.createElement("span");
    label.textContent = "Service message: ";
    const text = document.createElement("q");
    text.id = "error-msg";
    text.textContent = original || "(none)";
    if (kCjk.test(original)) text.lang = "zh";
    said.append(label, text);
    box.append(said);
  }
  box.hidden = false;
}

function showComponentError(err, request) {
  const [title, explanation] = EXPLANATIONS[err.kind] ?? EXPLANATIONS.failed;
  showError(title, explanation.replace("<name>", request.component), err.msg);
  $("error").dataset.kind = err.kind;
}

function readRequest() {
  return {
    action: $("action").value,
    component: $("component").value.trim(),
    params: $("params").value,
  };
}

async function run(event) {
  event.preventDefault();
  if (running) return;
  running = true;
  $("run").disabled = true;
  clearOutput();
  const request = readRequest();
  const overHttp = document.querySelector('input[name="transport"]:checked').value === "http";
  $("result").textContent = overHttp ? "Waiting for the HTTP reply…" : "Running…";
  $("outcome").textContent = "running";
  $("outcome").dataset.outcome = "running";
  try {
    const result = overHttp
        ? await ComponentService.invokeHttp(request, { baseUrl: httpBase() })
        : await svc.invoke(request, { onProgress: addProgress });
    showResult(result, "success", "code 0: success");
  } catch (err) {
    if (err instanceof ComponentError) {
      showResult(err.result, "failure", `code ${err.code}: ${err.kind}`);
      showComponentError(err, request);
    } else {
      $("result").textContent = "No result.";
      $("outcome").textContent = "no reply";
      $("outcome").dataset.outcome = "failure";
      showError("The component service is not reachable",
                `${err.message}. Start componentservice (make run), or correct the service address above.`);
      if (!overHttp) setStatus("unreachable", `not reachable at ${svc.url}`);
    }
  } finally {
    running = false;
    $("run").disabled = false;
  }
}

async function hello() {
  const out = $("hello-out");
  try {
    const r = await fetch(`${httpBase()}/api/hello`);
    out.textContent = await r.text();
  } catch (err) {
    out.textContent = `not reachable: ${err.message}`;
  }
}

async function sum(event) {
  event.preventDefault();
  const out = $("sum-out");
  try {
    // The service reads n1 and n2 from a form body, not from the query.
    const body = new URLSearchParams({ n1: $("n1").value, n2: $("n2").value });
    const r = await fetch(`${httpBase()}/api/sum`, { method: "POST", body });
    const text = await r.text();
    try {
      out.textContent = `= ${JSON.parse(text).result}`;
    } catch {
      out.textContent = text;
    }
  } catch (err) {
    out.textContent = `not reachable: ${err.message}`;
  }
}

function addPresets() {
  const names = new Set();
  for (const p of PRESETS) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "preset";
    b.textContent = p.label;
    b.addEventListener("click", () => {
      $("action").value = p.action;
      $("component").value = p.component;
      $("params").value = p.params;
    });
    $("presets").append(b);
    names.add(p.component);
  }
  for (const name of names) {
    const o = document.createElement("option");
    o.value = name;
    $("known-components").append(o);
  }
  const first = PRESETS[0];
  $("action").value = first.action;
  $("component").value = first.component;
  $("params").value = first.params;
}

$("url").value = initialUrl();
addPresets();
$("request").addEventListener("submit", run);
$("connect").addEventListener("click", connect);
$("url").addEventListener("keydown", (e) => {
  if (e.key === "Enter") connect();
});
$("hello").addEventListener("click", hello);
$("sum").addEventListener("submit", sum);
connect();
