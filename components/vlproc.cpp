// vlproc: sample process component, written with the kit of vlprocess.h.
//
// Started by the service as argv { file name, full path }; reads its
// parameter text, writes a result text and exits. The parameter text is a
// list of words separated by blanks:
//   exit=N     exit with status N (default 0)
//   signal=N   after writing the result, end by signal N
//   silent     write no result
//   gb2312     write {"text":"中文"} in the legacy GB2312 encoding
//   fill       fill the whole result area, with no NUL
//   rmid       remove the parameter segment before exit (as the updater does)
//   sleep=N    wait N seconds before writing the result (a long-running run)
// Otherwise the result is a JSON object describing what the program saw:
//   {"argv0": ..., "argv1": ..., "params": ..., "param_size": N,
//    "param_nul": true, "argc": N}
#include <cjson/cJSON.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "vlprocess.h"

namespace {

std::string Describe(int argc, char **argv, const VLProcCall &call) {
  cJSON *root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "argc", argc);
  cJSON_AddStringToObject(root, "argv0", argv[0]);
  cJSON_AddStringToObject(root, "argv1", argc > 1 ? argv[1] : "");
  cJSON_AddStringToObject(root, "params", call.params);
  cJSON_AddNumberToObject(root, "param_size", static_cast<double>(call.paramsSize));
  cJSON_AddBoolToObject(root, "param_nul", call.params[call.paramsSize - 1] == '\0');
  char *text = cJSON_PrintUnformatted(root);
  std::string out = text ? text : "";
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

// Removes the parameter segment, which belongs to the service: only for
// "rmid", to show that the service copes with a component that does so.
void RemoveParamSegment(const char *path) {
  int id = shmget(ftok(path, VL_PARAM_SEGMENT_ID), 0, 0);
  if (id != -1) shmctl(id, IPC_RMID, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  VLProcCall call;
  if (VLProcOpen(&call, argc, argv) != 0) return 2;

  int status = 0, sig = 0, pause = 0;
  bool silent = false, gb = false, fill = false, rmid = false;
  std::istringstream words(call.params);
  for (std::string w; words >> w;) {
    if (w.rfind("exit=", 0) == 0) {
      status = static_cast<int>(strtol(w.c_str() + 5, nullptr, 10));
    } else if (w.rfind("signal=", 0) == 0) {
      sig = static_cast<int>(strtol(w.c_str() + 7, nullptr, 10));
    } else if (w.rfind("sleep=", 0) == 0) {
      pause = static_cast<int>(strtol(w.c_str() + 6, nullptr, 10));
    } else if (w == "silent") {
      silent = true;
    } else if (w == "gb2312") {
      gb = true;
    } else if (w == "fill") {
      fill = true;
    } else if (w == "rmid") {
      rmid = true;
    }
  }
  if (pause > 0) sleep(static_cast<unsigned>(pause));

  if (silent) {
    // nothing: the service answers with an empty result
  } else if (fill) {
    memset(call.result, 'b', call.resultSize);
  } else if (gb) {
    VLProcWriteResult(&call, "{\"text\":\"\xD6\xD0\xCE\xC4\"}");  // 中文
  } else {
    VLProcWriteResult(&call, Describe(argc, argv, call).c_str());
  }
  VLProcClose(&call);
  if (rmid) RemoveParamSegment(argv[1]);
  fflush(stdout);
  if (sig > 0) raise(sig);
  return status;
}
