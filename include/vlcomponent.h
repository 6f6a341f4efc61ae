/* vlcomponent.h: what a library component exports to the component service.
 *
 * A library component is a shared library "<name>.so" placed beside the
 * service's executable, run for every request {"action": "so" (or "dll"),
 * "component": "<name>", ...}. It exports one function, VLEntry, declared
 * below; define it in C or C++ exactly as declared:
 *
 *   #include <vlcomponent.h>
 *   VL_EXPORT int VLEntry(const char *request, char *output, int outputSize,
 *                         VLProgressFn progress, void *ctx) { ... }
 *
 * The declaration gives VLEntry C linkage and default visibility, so the
 * definition is found under its plain name even in C++ and in libraries built
 * with -fvisibility=hidden. A definition whose parameter types differ is a
 * compile error, not a library the service later cannot use.
 *
 * Buffers and ownership:
 * - `request` is the whole request object as JSON text, UTF-8, NUL-terminated
 *   (every member, "params" included, whatever its type). It belongs to the
 *   service and is valid only during the call: copy what you keep.
 * - `output` is `outputSize` bytes (today VL_RESULT_SIZE of vlprocess.h,
 *   10 MiB; use the argument), zero-filled, valid only during the call. Write
 *   one NUL-terminated text of at most outputSize - 1 bytes. The service reads
 *   up to the first NUL and never past outputSize bytes, so a text cut
 *   without its NUL is still read safely (but cut).
 * - Neither buffer is freed by the component.
 *
 * Return codes: 0 is success; the output becomes the reply's "return_data"
 * when it is one JSON value (and is left out when it is not, e.g. empty or
 * plain words). Any other value is a failure: the reply has "code" 1 and the
 * output text as its "msg".
 *
 * Progress: `progress(ctx, text, length)` sends one progress message
 * {"rsp_type": "process", "process_msg": text} to the page, before the
 * result; pass `ctx` back unchanged. `text` is NUL-terminated (`length` is
 * its strlen and is not relied on). Call it any number of times, only from
 * the thread that called VLEntry and only before VLEntry returns. It is NULL
 * when the request came over HTTP, where progress cannot be delivered:
 * always test it.
 *
 * Process and thread model:
 * - Each library is loaded into a long-lived host process of its own,
 *   started by the service (same current folder, environment and executable
 *   folder as the service; the descriptor limit the service was started
 *   with), and stays loaded: its globals and static variables persist from
 *   call to call, until the host ends.
 * - Calls to the same library run one at a time, in the order they arrived;
 *   no locking is needed for its own state. Different libraries run side by
 *   side, each in its own host.
 * - A crash (a signal, or exit()) ends only that host: the call in progress
 *   is answered with "code" 1 and "msg" such as
 *   "进程被信号终止:11 (SIGSEGV)", and the next call starts a fresh host
 *   (globals start over). Other libraries and the service go on.
 * - Progress messages reach the page as they are produced.
 * - The library is loaded with every symbol resolved at once: a missing
 *   symbol fails the load ("动态库加载失败:<name>"), the loader's reason is
 *   in the service's log.
 * - To replace a library, install the new file under a new inode (`install`
 *   or write elsewhere and `mv`), never overwrite it in place (`cp` onto a
 *   loaded library corrupts the running host). A restart of the service
 *   picks the new file up.
 *
 * Text encoding: `request` is UTF-8. Write output and progress texts in
 * UTF-8; GB2312 is accepted from older components: a text that is not valid
 * UTF-8 is converted from GB2312, and any byte that is neither becomes
 * U+FFFD.
 */
#ifndef VLCOMPONENT_H
#define VLCOMPONENT_H

/* Exported with default visibility, whatever the build's default. */
#if defined(_WIN32)
#define VL_EXPORT_VISIBILITY __declspec(dllexport)
#elif defined(__GNUC__)
#define VL_EXPORT_VISIBILITY __attribute__((visibility("default")))
#else
#define VL_EXPORT_VISIBILITY
#endif

/* Put before the definition of VLEntry: C linkage in C++ as well. */
#ifdef __cplusplus
#define VL_EXPORT extern "C" VL_EXPORT_VISIBILITY
#else
#define VL_EXPORT VL_EXPORT_VISIBILITY
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Name the service looks the entry function up by. */
#define VL_ENTRY_NAME "VLEntry"

/* Progress callback: `ctx` is the value VLEntry was given, `msg` a
 * NUL-terminated text (UTF-8, or GB2312), `len` its length (not relied on).
 * Each call becomes one progress message to the requester. */
typedef void (*VLProgressFn)(void *ctx, const char *msg, int len);

/* Type of the entry function, for whoever loads it. */
typedef int (*VLEntryFn)(const char *request, char *output, int outputSize, VLProgressFn progress,
                         void *ctx);

/* The entry function every library component defines (see above). */
VL_EXPORT_VISIBILITY int VLEntry(const char *request, char *output, int outputSize,
                                 VLProgressFn progress, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* VLCOMPONENT_H */
