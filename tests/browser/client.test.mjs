// The page client (web/componentservice.js) against the real service: result
// and progress routing, the queue, both kinds of failure, dropped connections
// and reconnecting, and the HTTP form.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { ComponentError, ComponentService, ConnectionError, errorKind } from "../../web/componentservice.js";
import { BINARY_DIR, RUN_DIR, Service, freePort, waitFor } from "./service.mjs";
import { ECHO, PROC, echoRequest, procRequest } from "./samples.mjs";

assert.equal(typeof WebSocket, "function", "run with --experimental-websocket (Node 20)");

describe("one service", { timeout: 60000 }, () => {
  let service;
  let svc;
  before(async () => {
    service = await new Service().start();
    svc = await ComponentService.connect(service.wsUrl);
  });
  after(async () => {
    svc?.close();
    await service?.stop();
  });

  test("library component: three progress messages, then the echoed request", async () => {
    const seen = [];
    const result = await svc.invoke(echoRequest("first"), {
      onProgress: (text, frame) => seen.push([text, frame.rsp_type]),
    });
    assert.deepEqual(seen, ECHO.progress.map((text) => [text, "process"]));
    assert.equal(result.code, 0);
    assert.equal(result.msg, "success");
    assert.equal(result.rsp_type, "return");
    assert.equal(ECHO.paramsOf(result.return_data), "first");
  });

  test("queued requests each get their own progress and result, in order", async () => {
    const progress = [[], [], [], []];
    const settled = [];
    const calls = [
      svc.invoke(echoRequest("a"), { onProgress: (t) => progress[0].push(t) }),
      svc.invoke({ action: "so", component: "no-such-library" }, { onProgress: (t) => progress[1].push(t) }),
      svc.invoke(procRequest(0), { onProgress: (t) => progress[2].push(t) }),
      svc.invoke(echoRequest("d"), { onProgress: (t) => progress[3].push(t) }),
    ].map((p, i) => p.then((r) => (settled.push(i), r), (e) => (settled.push(i), Promise.reject(e))));
    assert.equal(svc.pending, 4);
    const [a, b, c, d] = await Promise.allSettled(calls);

    assert.deepEqual(settled, [0, 1, 2, 3], "the service answers in order");
    assert.equal(a.status, "fulfilled");
    assert.equal(ECHO.paramsOf(a.value.return_data), "a");
    assert.equal(b.status, "rejected");
    assert.ok(b.reason instanceof ComponentError);
    assert.equal(c.status, "fulfilled");
    PROC.checkResult(c.value.return_data, 0);
    assert.equal(d.status, "fulfilled");
    assert.equal(ECHO.paramsOf(d.value.return_data), "d");
    assert.deepEqual(progress.map((p) => p.length), [3, 0, 0, 3]);
    assert.equal(svc.pending, 0);
  });

  test("failures reject with ComponentError carrying code, msg untouched and a stable kind", async (t) => {
    // A library that loads but has no entry function, from the service tests.
    const noEntry = `noentry-${process.pid}`;
    fs.copyFileSync(path.join(BINARY_DIR, "tests", "service", "vlnoentry.so"),
                    path.join(RUN_DIR, `${noEntry}.so`));
    t.after(() => fs.rmSync(path.join(RUN_DIR, `${noEntry}.so`), { force: true }));
    const cases = [
      ["missing library", { action: "so", component: "no-such-library" }, "动态库加载失败:no-such-library", "not_found"],
      ["library without entry", { action: "so", component: noEntry }, "未找到入口函数", "no_entry"],
      ["no component", { action: "so" }, "params error", "refused"],
      ["not JSON", "{not json", "params error", "refused"],
      ["unknown action", { action: "DLL", component: ECHO.name }, "", "failed"],
      ["library reports failure", ECHO.failing(), ECHO.failMsg, "failed"],
      ["process exit code", procRequest(3), null, "failed"],
      ["missing process", { action: "exe", component: "no-such-program", params: "" },
       `${RUN_DIR}/components/no-such-program 进程启动失败`, "start_failed"],
      ["process killed", { action: "exe", component: PROC.name, params: "silent signal=9" },
       "进程被信号终止:9 (SIGKILL)", "killed"],
    ];
    for (const [name, request, msg, kind] of cases) {
      await t.test(name, async () => {
        const err = await svc.invoke(request).then(
            () => assert.fail("resolved"), (e) => e);
        assert.ok(err instanceof ComponentError, `${err}`);
        assert.equal(err.code, 1);
        assert.equal(err.result.rsp_type, "return");
        assert.equal(err.result.return_data, undefined);
        assert.equal(err.msg, err.result.msg);
        if (msg !== null) assert.equal(err.msg, msg);
        assert.equal(err.kind, kind);
      });
    }
    // The socket survives every failure.
    assert.ok(svc.connected);
    assert.equal((await svc.invoke(echoRequest("after"))).code, 0);
  });

  test("a throwing onProgress does not break the queue", async () => {
    const errors = [];
    const saved = globalThis.reportError;
    globalThis.reportError = (e) => errors.push(e);
    try {
      const result = await svc.invoke(echoRequest("x"), {
        onProgress: () => {
          throw new Error("page bug");
        },
      });
      assert.equal(result.code, 0);
      assert.equal(errors.length, 3);
    } finally {
      globalThis.reportError = saved;
    }
  });

  test("over HTTP: the same results without progress", async () => {
    const ok = await svc.invokeHttp(echoRequest("http"));
    assert.equal(ok.code, 0);
    assert.equal(ECHO.paramsOf(ok.return_data), "http");

    const viaStatic = await ComponentService.invokeHttp(procRequest(0), { baseUrl: service.url });
    PROC.checkResult(viaStatic.return_data, 0);

    const err = await ComponentService.invokeHttp({ action: "so" }, { baseUrl: service.url })
        .catch((e) => e);
    assert.ok(err instanceof ComponentError);
    assert.equal(err.msg, "params error");
  });

  test("close() rejects what is pending and later calls", async () => {
    const own = await ComponentService.connect(service.wsUrl);
    const first = own.invoke(echoRequest("1"));
    const second = own.invoke(echoRequest("2"));
    own.close();
    await assert.rejects(first, ConnectionError);
    await assert.rejects(second, ConnectionError);
    await assert.rejects(own.invoke(echoRequest("3")), ConnectionError);
    // and it can be opened again
    await own.reconnect();
    assert.equal((await own.invoke(echoRequest("4"))).code, 0);
    own.close();
  });
});

test("errorKind: the service's failure texts, and every other text is the component's own", () => {
  const cases = [
    ["params error", "refused"],
    ["params error!", "failed"],
    ["动态库加载失败:a/b", "not_found"],
    ["未找到入口函数", "no_entry"],
    ["/opt/x/components/p 进程启动失败", "start_failed"],
    ["进程被信号终止:11 (SIGSEGV)", "killed"],
    ["the service is busy, try again later", "busy"],
    ["服务繁忙", "busy"],
    ["component timed out after 5 s", "timeout"],
    ["调用超时", "timeout"],
    ["failed as asked", "failed"],
    ["", "failed"],
    [undefined, "failed"],
  ];
  for (const [msg, kind] of cases) assert.equal(errorKind(msg), kind, `${msg}`);
});

test("nobody listening: connect and invokeHttp reject with ConnectionError", { timeout: 60000 }, async () => {
  const port = await freePort();
  await assert.rejects(ComponentService.connect(`ws://127.0.0.1:${port}`), ConnectionError);
  await assert.rejects(ComponentService.invokeHttp(echoRequest("x"), { baseUrl: `http://127.0.0.1:${port}` }),
                       ConnectionError);
  const svc = new ComponentService(`ws://127.0.0.1:${port}`);
  await assert.rejects(svc.invoke(echoRequest("x")), ConnectionError);
  assert.equal(svc.pending, 0);
});

// A process component that records its pid and then waits, so that a request
// is provably in flight when the service goes away.
function installHoldComponent() {
  const name = `browser-test-hold-${process.pid}`;
  const file = path.join(RUN_DIR, "components", name);
  fs.writeFileSync(file, '#!/bin/sh\necho $$ > "$1.pid"\nexec sleep 60\n', { mode: 0o755 });
  return {
    name,
    pidFile: `${file}.pid`,
    remove() {
      const pid = fs.existsSync(`${file}.pid`) && Number(fs.readFileSync(`${file}.pid`, "utf8"));
      if (pid) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      fs.rmSync(file, { force: true });
      fs.rmSync(`${file}.pid`, { force: true });
    },
  };
}

// Removes the shared-memory segments that a killed service left behind (it
// had no chance to), picked by creator pid so that nobody else's go.
function removeSegmentsOf(pid) {
  const table = execFileSync("ipcs", ["-m", "-p"], { encoding: "utf8" });
  for (const line of table.split("\n")) {
    const [shmid, , cpid] = line.trim().split(/\s+/);
    if (/^\d+$/.test(shmid) && Number(cpid) === pid) {
      execFileSync("ipcrm", ["-m", shmid]);
    }
  }
}

test("a dropped connection rejects the request in flight and the queue; the next call reconnects",
     { timeout: 60000 }, async () => {
  const hold = installHoldComponent();
  const first = await new Service().start();
  let second = null;
  try {
    const svc = await ComponentService.connect(first.wsUrl);
    let closed = 0;
    svc.addEventListener("close", () => closed++);

    // Handlers go on at once: the rejections come while the test waits.
    const inFlight = assert.rejects(svc.invoke({ action: "exe", component: hold.name, params: "" }),
                                    ConnectionError);
    const queued = assert.rejects(svc.invoke(echoRequest("never sent")), ConnectionError);
    const pid = await waitFor(() => fs.existsSync(hold.pidFile) && Number(fs.readFileSync(hold.pidFile, "utf8")),
                              { what: "the component to start" });
    // The service dies mid-request; its component goes too, so that no copy
    // of the socket can outlive the service.
    await first.stop("SIGKILL");
    process.kill(pid, "SIGKILL");
    removeSegmentsOf(first.proc.pid);

    await inFlight;
    await queued;
    assert.equal(closed, 1);
    assert.equal(svc.connected, false);

    second = await new Service({ port: first.port }).start();
    const result = await svc.invoke(echoRequest("again"));
    assert.equal(ECHO.paramsOf(result.return_data), "again");
    assert.ok(svc.connected);
    svc.close();
  } finally {
    hold.remove();
    await first.stop();
    await second?.stop();
  }
});
