// vlproc: sample process component.
//
// Started by the service as argv { file name, full path }. Reads its
// parameter text from the shared-memory segment ftok(path, 0), writes a
// result text into the segment ftok(path, 1) and exits. The parameter text is
// a list of words separated by blanks:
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
#include <sys/shm.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "ShareMem.h"

namespace {

// Size of the segment `mem` is attached to, or 0.
size_t SegmentSize(const ShareMem &mem) {
  shmid_ds ds{};
  if (mem.Id() == -1 || shmctl(mem.Id(), IPC_STAT, &ds) != 0) return 0;
  return ds.shm_segsz;
}

std::string Describe(int argc, char **argv, const std::string &params, size_t paramSize,
                     bool nulAtEnd) {
  cJSON *root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "argc", argc);
  cJSON_AddStringToObject(root, "argv0", argv[0]);
  cJSON_AddStringToObject(root, "argv1", argc > 1 ? argv[1] : "");
  cJSON_AddStringToObject(root, "params", params.c_str());
  cJSON_AddNumberToObject(root, "param_size", static_cast<double>(paramSize));
  cJSON_AddBoolToObject(root, "param_nul", nulAtEnd);
  char *text = cJSON_PrintUnformatted(root);
  std::string out = text ? text : "";
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

// Ends the program without running destructors: ShareMem's destructor would
// remove the segments, which belong to the service (only "rmid" removes the
// parameter segment, as the updater does).
[[noreturn]] void Leave(int status) {
  fflush(stdout);
  _exit(status);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PATH (started by the component service)\n", argv[0]);
    return 2;
  }
  ShareMem paramMem(argv[1], kParamSegmentId, false);
  ShareMem resultMem(argv[1], kResultSegmentId, false);
  const char *paramArea = paramMem.Open();
  if (paramArea == nullptr) return 2;
  const size_t paramSize = SegmentSize(paramMem);
  const std::string params(paramArea, strnlen(paramArea, paramSize));
  const bool nulAtEnd = paramSize > 0 && paramArea[paramSize - 1] == '\0';

  int status = 0, sig = 0, pause = 0;
  bool silent = false, gb = false, fill = false, rmid = false;
  std::istringstream words(params);
  for (std::string w; words >> w;) {
    if (w.rfind("exit=", 0) == 0) {
      status = atoi(w.c_str() + 5);
    } else if (w.rfind("signal=", 0) == 0) {
      sig = atoi(w.c_str() + 7);
    } else if (w.rfind("sleep=", 0) == 0) {
      pause = atoi(w.c_str() + 6);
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

  if (!silent) {
    char *resultArea = resultMem.Open();
    if (resultArea == nullptr) Leave(2);
    const size_t size = SegmentSize(resultMem);
    if (fill) {
      memset(resultArea, 'b', size);
    } else {
      std::string out = gb ? std::string("{\"text\":\"\xD6\xD0\xCE\xC4\"}")  // 中文
                           : Describe(argc, argv, params, paramSize, nulAtEnd);
      size_t n = out.size() < size ? out.size() : size - 1;
      memcpy(resultArea, out.data(), n);
      resultArea[n] = '\0';
    }
    resultMem.Detach();
  }
  if (rmid) {
    paramMem.Delete();
  } else {
    paramMem.Detach();
  }
  fflush(stdout);
  if (sig > 0) raise(sig);
  Leave(status);
}
