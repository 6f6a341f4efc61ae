// The demo page: send a component request over WebSocket or HTTP, watch its
// progress messages arrive and read the formatted result.
import { ComponentService, ComponentError, DEFAULT_URL } from "./componentservice.js";

// The components built with the service, offered as one-click presets.
const PRESETS = [
  { label: "library: echo", action: "so", component: "vlecho", params: "hello from the demo page" },
  { label: "library: failure", action: "so", component: "vlecho", params: "fail" },
  { label: "process: result", action: "exe", component: "vlproc", params: "hello" },
  { label: "process: exit 3", action: "exe", component: "vlproc", params: "hello exit=3" },
];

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

function showError(title, detail) {
  const box = $("error");
  const strong = document.createElement("strong");
  strong.textContent = title;
  const p = document.createElement("p");
  p.textContent = detail;
  box.replaceChildren(strong, p);
  box.hidden = false;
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
      showResult(err.result, "failure", `code ${err.code}: failed`);
      showError("The component failed", err.msg || "(the service gave no message)");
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
