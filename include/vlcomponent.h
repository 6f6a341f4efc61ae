// vlcomponent.h: what a library component exports to the component service.
//
// A library component is a shared library "<name>.so" placed beside the
// service's executable. The service loads it once (it is never unloaded, so
// its globals live on between requests) and calls VLEntry synchronously on its
// network thread for every request that names it with the action "dll" or
// "so". While VLEntry runs the service serves no other connection.
//
// Ownership:
// - `request` and `output` belong to the service and are valid only during the
//   call; the component frees neither and keeps no pointer into them.
// - `output` is zero-filled; the component writes one NUL-terminated text of at
//   most outputSize - 1 bytes, in UTF-8 (preferred) or the legacy GB2312.
// - `progress` may be called any number of times, only on the calling thread
//   and only before VLEntry returns. It is NULL when the request came over
//   HTTP, where progress cannot be delivered.
#ifndef VLCOMPONENT_H
#define VLCOMPONENT_H

#ifdef __cplusplus
extern "C" {
#endif

// Exported name of the entry function.
#define VL_ENTRY_NAME "VLEntry"

// Progress callback: `ctx` is the value passed to VLEntry, `msg` a
// NUL-terminated text (UTF-8 or GB2312), `len` its length (not relied on).
// Each call becomes one progress message to the requester, sent before the
// result.
typedef void (*VLProgressFn)(void *ctx, const char *msg, int len);

// Entry function. `request` is the whole component request object as JSON
// text (every member, "params" included). Returns 0 on success: the output
// text then becomes the result's "return_data" when it is JSON. Any other
// value is a failure, and the output text becomes the result's "msg".
typedef int (*VLEntryFn)(const char *request, char *output, int outputSize, VLProgressFn progress,
                         void *ctx);

#ifdef __cplusplus
}
#endif

#endif  // VLCOMPONENT_H
