// The two sample components built with the service, as the page tests use
// them: vlecho (library; echoes its request, three progress messages) and
// vlproc (process; describes what it saw, exits with the status asked for).
import assert from "node:assert/strict";

export const ECHO = {
  name: "vlecho",
  progress: ["step 1/3", "step 2/3", "step 3/3"],
  // The "params" of the request that vlecho echoed back.
  paramsOf: (data) => data?.request?.params,
  failing: () => ({ action: "so", component: "vlecho", params: "fail" }),
  failMsg: "failed as asked",
};

export const PROC = {
  name: "vlproc",
  // vlproc's description of its start: the params it read and its argv.
  checkResult(data, exit) {
    assert.equal(data.params, procParams(exit));
    assert.equal(data.param_nul, true);
    assert.match(data.argv1, /\/components\/vlproc$/);
    assert.equal(data.argv0, "vlproc");
  },
};

function procParams(exit) {
  return `from-test exit=${exit}`;
}

export function echoRequest(params) {
  return { action: "so", component: ECHO.name, params };
}

export function procRequest(exit) {
  return { action: "exe", component: PROC.name, params: procParams(exit) };
}
