// A small page written against componentservice.d.ts, checked with
// `tsc --noEmit`: the uses a page makes must type-check, and the mistakes
// marked @ts-expect-error must be rejected (were the types too loose, the
// marker itself would be reported as unused).
import ComponentServiceDefault, {
  ComponentError,
  ComponentErrorKind,
  ComponentResult,
  ComponentService,
  ConnectionError,
  DEFAULT_URL,
  errorKind,
} from "../../../web/componentservice.js";

interface Echo {
  calls: number;
  request: { params: string };
}

const explanations: Record<ComponentErrorKind, string> = {
  refused: "not a valid request",
  not_found: "library not found",
  no_entry: "no VLEntry",
  start_failed: "process not started",
  killed: "ended by a signal",
  busy: "service busy",
  timeout: "took too long",
  failed: "the component failed",
};

export async function run(out: HTMLElement): Promise<void> {
  const svc: ComponentService = await ComponentService.connect(DEFAULT_URL, {
    connectTimeoutMs: 5000,
  });
  svc.addEventListener("close", () => {
    out.dataset.state = svc.connected ? "connected" : `closed, ${svc.pending} pending`;
  });
  try {
    const result: ComponentResult<Echo> = await svc.invoke<Echo>(
      { action: "so", component: "vlecho", params: "hello", label: "extra members pass" },
      { onProgress: (text, frame) => out.append(`${text} (${frame.rsp_type})`) },
    );
    const calls: number | undefined = result.return_data?.calls;
    out.textContent = `${result.msg}: ${calls}`;
    const overHttp = await ComponentService.invokeHttp({ action: "exe", component: "vlproc", params: "" }, { baseUrl: "" });
    out.append(String(overHttp.code));
  } catch (err) {
    if (err instanceof ComponentError) {
      const kind: ComponentErrorKind = err.kind;
      out.textContent = `${explanations[kind]}: ${err.msg} (code ${err.code}, ${err.result.rsp_type})`;
    } else if (err instanceof ConnectionError) {
      out.textContent = err.message;
    }
  } finally {
    svc.close();
  }
  const same: typeof ComponentService = ComponentServiceDefault;
  const kind: ComponentErrorKind = errorKind("params error");
  out.append(same.name, kind);

  // @ts-expect-error: the action is one of "so", "dll", "exe"
  await svc.invoke({ action: "run", component: "vlecho" });
  // @ts-expect-error: a request names its component
  await svc.invoke({ action: "so" });
  // @ts-expect-error: progress texts are strings
  await svc.invoke({ action: "so", component: "x" }, { onProgress: (text: number) => text });
  // @ts-expect-error: kinds are a closed set
  const wrong: ComponentErrorKind = "crashed";
  out.append(String(wrong));
}
