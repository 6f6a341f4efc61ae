/* vlprocess.h: the kit for process components of the component service.
 *
 * A process component is a program "components/<name>" in the service's run
 * folder, run once per request ({"action": "exe", "component": "<name>",
 * "params": "<text>"}). For each request the service:
 *   1. creates two System V shared-memory segments keyed ftok(P, 0) and
 *      ftok(P, 1), P being the program's full path: the parameter area, which
 *      holds the request's "params" text and its NUL (exactly that many bytes),
 *      and the result area of VL_RESULT_SIZE bytes, zero-filled; both readable
 *      and writable by the service's user only;
 *   2. starts the program with argv { "<name>", P } in the service's current
 *      folder, environment, standard output and standard error, under the
 *      descriptor limit the service was started with;
 *   3. waits until it ends, reads the result area up to its first NUL (or its
 *      end) and removes both segments.
 * The way it ends decides the reply:
 *   exit status 0     success: the result text becomes "return_data" when it
 *                     is one JSON value, and is left out otherwise;
 *   any other status  failure: the result text becomes "msg";
 *   a signal          failure: "msg" is the result text, or when that is empty
 *                     "进程被信号终止:N (SIGNAME)".
 *
 * Ownership and clean-up: both segments belong to the service. A component
 * attaches them (VLProcOpen), detaches them (VLProcClose, or simply by ending)
 * and never removes them. The pointers in a VLProcCall stay valid until
 * VLProcClose.
 *
 * Limits: the parameters are as long as the page sent them (the request as a
 * whole is bounded by the service). The result holds at most
 * VL_RESULT_SIZE - 1 bytes of text and its NUL; VLProcWriteResult cuts a
 * longer text.
 *
 * Encoding: the parameters are UTF-8. Write the result in UTF-8; GB2312 is
 * accepted for older components (text that is not valid UTF-8 is converted
 * from GB2312).
 *
 * Calls of one component never overlap (both keys come from its path); calls
 * of different components may. Nothing persists between calls but what the
 * program stores itself. A process component sends no progress messages.
 *
 * Link with libvlprocess (pkg-config componentservice-process, or CMake
 * componentservice::process).
 */
#ifndef VLPROCESS_H
#define VLPROCESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the result area, NUL included (10 MiB). A library component's
 * output buffer has the same size. */
#define VL_RESULT_SIZE 10485760

/* The second argument of ftok(P, id) for each segment. */
#define VL_PARAM_SEGMENT_ID 0
#define VL_RESULT_SEGMENT_ID 1

/* One call, as seen by the component. */
typedef struct VLProcCall {
  const char *params;  /* the "params" text, NUL-terminated */
  size_t paramsLength; /* strlen(params) */
  size_t paramsSize;   /* bytes of the parameter area (paramsLength + 1 from the service) */
  char *result;        /* the result area: write a NUL-terminated text here */
  size_t resultSize;   /* bytes of the result area, the NUL included */
  int paramId_;        /* the kit's own: segment ids, -1 = none */
  int resultId_;
} VLProcCall;

/* Attaches the parameter and result areas of the call the service started
 * this program for (argv[1] is the key path). Returns 0, or -1 after printing
 * the reason on standard error: not started by the service (no argv[1]), no
 * such segments, or a parameter area without a NUL. On failure nothing stays
 * attached and `call` holds no pointers. Does not block. */
int VLProcOpen(VLProcCall *call, int argc, char **argv);

/* Copies `text` and its NUL into the result area, replacing what was there.
 * Returns 0, or 1 when the text was cut to resultSize - 1 bytes, or -1 when
 * the call is not open. */
int VLProcWriteResult(VLProcCall *call, const char *text);

/* Writes `text` as the failure message, closes the call and returns the exit
 * status to end with: `status`, or 1 when `status` is 0 (a failure never
 * ends with 0). Use as `return VLProcFail(&call, "no such file", 2);` in
 * main. */
int VLProcFail(VLProcCall *call, const char *text, int status);

/* Detaches both areas; the service removes them after the program ends.
 * Safe to call twice and on a call that failed to open. */
void VLProcClose(VLProcCall *call);

#ifdef __cplusplus
}
#endif

#endif /* VLPROCESS_H */
