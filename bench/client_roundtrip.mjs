// Round trips through the page client (web/componentservice.js) against a
// service started from a run folder, next to the same exchange on a bare
// WebSocket, so the client's own cost shows. Prints one line per case:
// round trips per second and p50/p99 latency.
//
//   node --experimental-websocket bench/client_roundtrip.mjs <run folder> [count]
import { ComponentService } from "../web/componentservice.js";
import { Service } from "../tests/browser/service.mjs";
import { ECHO, echoRequest } from "../tests/browser/samples.mjs";

const runDir = process.argv[2];
const count = Number(process.argv[3] || 2000);
const kWarmup = 200;

function report(name, times) {
  times.sort((a, b) => a - b);
  const total = times.reduce((a, b) => a + b, 0);
  const pct = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  const slow = times.filter((t) => t > 10).length;
  console.log(`${name.padEnd(38)} ${(times.length / (total / 1000)).toFixed(0).padStart(6)} /s` +
              `   p50 ${pct(0.5).toFixed(2)} ms   p90 ${pct(0.9).toFixed(2)} ms` +
              `   p99 ${pct(0.99).toFixed(2)} ms   >10 ms: ${(100 * slow / times.length).toFixed(1)}%`);
}

async function measure(name, once) {
  for (let i = 0; i < kWarmup; i++) await once();
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    await once();
    times.push(performance.now() - t0);
  }
  report(name, times);
}

// A bare socket: send, wait for the "return" frame, skipping progress frames.
async function bareSocket(url) {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  let waiting = null;
  ws.onmessage = (ev) => {
    if (JSON.parse(ev.data).rsp_type === "return") waiting();
  };
  return {
    once: (text) => new Promise((resolve) => {
      waiting = resolve;
      ws.send(text);
    }),
    close: () => ws.close(),
  };
}

const service = await new Service({ runDir }).start();
try {
  const request = echoRequest("bench");
  const text = JSON.stringify(request);
  const bare = await bareSocket(service.wsUrl);
  await measure(`bare WebSocket, ${ECHO.name}`, () => bare.once(text));
  bare.close();

  const svc = await ComponentService.connect(service.wsUrl);
  await measure(`client invoke (WebSocket), ${ECHO.name}`, () => svc.invoke(request, { onProgress() {} }));
  await measure(`client invokeHttp, ${ECHO.name}`, () => svc.invokeHttp(request));

  // Many requests queued at once: the client sends the next as soon as the
  // previous answer arrives.
  const t0 = performance.now();
  await Promise.all(Array.from({ length: count }, () => svc.invoke(request)));
  const ms = performance.now() - t0;
  console.log(`${`client, ${count} queued at once`.padEnd(38)} ${(count / (ms / 1000)).toFixed(0).padStart(6)} /s`);
  svc.close();
} finally {
  await service.stop();
}
