/* The process component kit (vlprocess.h): attach the two segments the
 * service made for this call, read the parameters, write the result. It only
 * attaches and detaches: the segments are the service's to remove. */
#include "vlprocess.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

/* Attaches the existing segment ftok(path, id); returns its address and sets
 * *shmid and *size, or returns NULL after printing why. */
static void *AttachSegment(const char *path, int id, int *shmid, size_t *size) {
  const char *what = id == VL_PARAM_SEGMENT_ID ? "parameter" : "result";
  key_t key = ftok(path, id);
  if (key == -1) {
    fprintf(stderr, "vlprocess: %s: %s\n", path, strerror(errno));
    return NULL;
  }
  int sid = shmget(key, 0, 0);
  struct shmid_ds ds;
  if (sid == -1 || shmctl(sid, IPC_STAT, &ds) != 0) {
    fprintf(stderr, "vlprocess: no %s area for %s: %s\n", what, path, strerror(errno));
    return NULL;
  }
  void *addr = shmat(sid, NULL, 0);
  if (addr == (void *)-1) {
    fprintf(stderr, "vlprocess: cannot attach the %s area: %s\n", what, strerror(errno));
    return NULL;
  }
  *shmid = sid;
  *size = ds.shm_segsz;
  return addr;
}

static void Clear(VLProcCall *call) {
  memset(call, 0, sizeof *call);
  call->paramId_ = -1;
  call->resultId_ = -1;
}

int VLProcOpen(VLProcCall *call, int argc, char **argv) {
  Clear(call);
  if (argc < 2 || argv[1] == NULL || argv[1][0] == '\0') {
    fprintf(stderr, "%s: a process component, started by the component service\n",
            argc > 0 && argv[0] ? argv[0] : "vlprocess");
    return -1;
  }
  void *params = AttachSegment(argv[1], VL_PARAM_SEGMENT_ID, &call->paramId_, &call->paramsSize);
  if (params == NULL) {
    Clear(call);
    return -1;
  }
  call->params = (const char *)params;
  /* Never read past the area: a text without its NUL is not a parameter. */
  if (call->paramsSize == 0 || memchr(params, '\0', call->paramsSize) == NULL) {
    fprintf(stderr, "vlprocess: the parameter area of %s holds no terminated text\n", argv[1]);
    VLProcClose(call);
    return -1;
  }
  call->paramsLength = strlen(call->params);
  void *result = AttachSegment(argv[1], VL_RESULT_SEGMENT_ID, &call->resultId_, &call->resultSize);
  if (result == NULL || call->resultSize == 0) {
    VLProcClose(call);
    if (result != NULL) shmdt(result);
    return -1;
  }
  call->result = (char *)result;
  return 0;
}

int VLProcWriteResult(VLProcCall *call, const char *text) {
  if (call->result == NULL || call->resultSize == 0) return -1;
  if (text == NULL) text = "";
  size_t n = strlen(text);
  int cut = 0;
  if (n > call->resultSize - 1) {
    n = call->resultSize - 1;
    cut = 1;
  }
  memcpy(call->result, text, n);
  call->result[n] = '\0';
  return cut;
}

int VLProcFail(VLProcCall *call, const char *text, int status) {
  VLProcWriteResult(call, text);
  VLProcClose(call);
  return status == 0 ? 1 : status;
}

void VLProcClose(VLProcCall *call) {
  if (call->params != NULL) shmdt(call->params);
  if (call->result != NULL) shmdt(call->result);
  Clear(call);
}
