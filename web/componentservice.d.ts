// Types for componentservice.js, the page client of the component service.
// Keep beside componentservice.js: editors and `tsc` pick them up for
// `import ... from "./componentservice.js"`.

/** The service's usual address, "ws://127.0.0.1:7999". */
export const DEFAULT_URL: string;

/** A component request. Any other members reach a library component too. */
export interface ComponentRequest {
  /** "so" or "dll": library `<name>.so` beside the service; "exe": process `components/<name>`. */
  action: "so" | "dll" | "exe";
  /** The component's name, without ".so"; relative, no "..". */
  component: string;
  /** Required (a string) for "exe"; a library component reads whatever it is given. */
  params?: unknown;
  [member: string]: unknown;
}

/** The one "return" object that ends every request. */
export interface ComponentResult<Data = unknown> {
  /** 0: success. 1: failure (then the promise rejects with ComponentError). */
  code: number;
  /** "success", or the failure text. */
  msg: string;
  rsp_type: "return";
  /** The component's output when it was one JSON value; absent otherwise. */
  return_data?: Data;
}

/** A progress message of a library component, sent before the result (WebSocket only). */
export interface ProgressFrame {
  code: 0;
  msg: "";
  rsp_type: "process";
  process_msg: string;
}

/** Stable names for the failures the service reports; see errorKind. */
export type ComponentErrorKind =
  /** Not a valid request ("params error"): nothing was run. */
  | "refused"
  /** The library could not be loaded ("动态库加载失败:<name>"): missing file or missing symbol. */
  | "not_found"
  /** The library has no VLEntry ("未找到入口函数"). */
  | "no_entry"
  /** The process component could not be started ("<path> 进程启动失败"). */
  | "start_failed"
  /** The component ended by a signal, e.g. a crash ("进程被信号终止:11 (SIGSEGV)"). */
  | "killed"
  /** The service has too many calls waiting; try again later. */
  | "busy"
  /** The call ran past the service's time limit. */
  | "timeout"
  /** The component reported its own failure; `msg` is its text (possibly empty). */
  | "failed";

/** The kind of a failure text; "failed" for any text the service does not own. */
export function errorKind(msg: unknown): ComponentErrorKind;

/** The service answered and reported a failure ("code" 1). */
export class ComponentError extends Error {
  constructor(result: ComponentResult);
  readonly name: "ComponentError";
  /** The result's "code", untouched (1). */
  code: number;
  /** The result's "msg", untouched ("" when it had none). */
  msg: string;
  /** What happened, independent of the text's language. */
  kind: ComponentErrorKind;
  /** The whole result object. */
  result: ComponentResult;
}

/** No answer can come: not reachable, connection dropped, or a reply that is not a result. */
export class ConnectionError extends Error {
  constructor(message: string, options?: { cause?: unknown });
  readonly name: "ConnectionError";
}

export interface ConnectOptions {
  /** Give up opening the socket after this long (10000 by default). */
  connectTimeoutMs?: number;
}

export interface InvokeOptions {
  /** Called for each progress message of this request, in order, before the promise settles. */
  onProgress?: (text: string, frame: ProgressFrame) => void;
}

export interface HttpOptions {
  /** The service's http origin ("http://127.0.0.1:7999" by default; "" = the page's own). */
  baseUrl?: string;
  signal?: AbortSignal;
}

/**
 * One WebSocket connection to the service. Requests are queued and sent one at
 * a time; each resolves with its result or rejects with ComponentError or
 * ConnectionError. Fires "open" and "close" events.
 */
export class ComponentService extends EventTarget {
  /** Opens a connection; resolves once it is open. */
  static connect(url?: string, options?: ConnectOptions): Promise<ComponentService>;
  /** One request as `POST /components`, without a socket and without progress. */
  static invokeHttp<Data = unknown>(
    request: ComponentRequest | string,
    options?: HttpOptions,
  ): Promise<ComponentResult<Data>>;

  constructor(url?: string, options?: ConnectOptions);
  readonly url: string;
  connectTimeoutMs: number;
  /** True while the socket is open. */
  readonly connected: boolean;
  /** Requests not yet answered: the one in flight and the queued ones. */
  readonly pending: number;

  /** Opens the socket again after a drop or close(); resolves at once when connected. */
  reconnect(): Promise<void>;
  /** Runs one component. */
  invoke<Data = unknown>(
    request: ComponentRequest | string,
    options?: InvokeOptions,
  ): Promise<ComponentResult<Data>>;
  /** The same request over HTTP to this client's service. */
  invokeHttp<Data = unknown>(
    request: ComponentRequest | string,
    options?: HttpOptions,
  ): Promise<ComponentResult<Data>>;
  /** Closes for good: what is pending rejects with ConnectionError. */
  close(): void;

  addEventListener(
    type: "open" | "close",
    listener: (this: ComponentService, ev: Event) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
}

export default ComponentService;
