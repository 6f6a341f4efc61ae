// Component requests from hostile pages: parse and check a request text and
// build its reply, without running any component. Every reply must be a
// JSON object in valid UTF-8, and a request that passes the checks must name
// a component that stays inside its folder.
#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "VLComponentService.h"

static void Check(bool ok) {
  if (!ok) abort();
}

// The reply parses back into an object with the three fixed members.
static void CheckReply(const std::string &reply) {
  Check(!reply.empty());
  Check(IsValidUtf8(reply.data(), reply.size()));
  cJSON *r = cJSON_Parse(reply.c_str());
  Check(r != nullptr && cJSON_IsObject(r));
  Check(cJSON_IsNumber(cJSON_GetObjectItem(r, "code")));
  Check(cJSON_IsString(cJSON_GetObjectItem(r, "msg")));
  Check(cJSON_IsString(cJSON_GetObjectItem(r, "rsp_type")));
  cJSON_Delete(r);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  ComponentRequest req;
  std::string error;
  if (ParseComponentRequest(text, size, req, error)) {
    const std::string &name = req.component;
    Check(IsSafeComponentName(name.data(), name.size()));
    Check(name[0] != '/' && name != ".." && name.find("/../") == std::string::npos &&
          name.rfind("../", 0) != 0);
    Check(name.size() < 3 || name.compare(name.size() - 3, 3, "/..") != 0);
    Check(strlen(name.c_str()) == name.size());
  } else {
    CheckReply(CVLComponentService::MakeResult(1, error.c_str(), ""));
  }

  // The same bytes as a component's output: used as result data, as a
  // failure message and as progress text.
  std::string output(text, strnlen(text, size));
  std::string utf8 = ComponentTextToUtf8(output.data(), output.size());
  Check(IsValidUtf8(utf8.data(), utf8.size()));
  CheckReply(CVLComponentService::MakeResult(0, "success", output.c_str()));
  CheckReply(CVLComponentService::MakeResult(1, output.c_str(), ""));
  std::string progress = CVLComponentService::MakeProcMsg(output.c_str());
  Check(IsValidUtf8(progress.data(), progress.size()));
  return 0;
}
