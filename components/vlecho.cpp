// vlecho: sample library component.
//
// Echoes its request back as JSON and counts its calls (the counter lives on
// between requests: the service never unloads a library). When it has a
// progress callback it sends three progress messages first. What it does is
// chosen by the request's "params":
//   (anything else)  {"calls": N, "request": <the request>}, success
//   "fail"           "failed as asked", failure
//   "words"          plain words that are not JSON, success
//   "empty"          writes nothing, success
//   "gb2312"         {"text":"中文"} written in the legacy GB2312 encoding
//   "fill"           fills the whole output buffer with 'a', no NUL, failure
// The progress texts are "step I/3" followed by the request's "label" member
// when it has one (written in GB2312 when "params" is "gb2312").
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "vlcomponent.h"

namespace {

const int kProgressSteps = 3;
int g_calls = 0;  // requests served since the library was loaded

// Copies `text` into the output buffer, cut to fit with its NUL.
void Write(char *output, int outputSize, const std::string &text) {
  if (outputSize <= 0) return;
  size_t n = text.size() < static_cast<size_t>(outputSize) ? text.size()
                                                           : static_cast<size_t>(outputSize) - 1;
  memcpy(output, text.data(), n);
  output[n] = '\0';
}

std::string StringMember(const cJSON *root, const char *name) {
  const cJSON *item = cJSON_GetObjectItem(root, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

VL_EXPORT int VLEntry(const char *request, char *output, int outputSize, VLProgressFn progress,
                      void *ctx) {
  ++g_calls;
  cJSON *root = cJSON_Parse(request);
  const std::string params = StringMember(root, "params");
  const bool gb = params == "gb2312";
  std::string label = StringMember(root, "label");
  if (gb) label = "\xBD\xF8\xB6\xC8";  // 进度
  cJSON_Delete(root);

  if (progress) {
    for (int i = 1; i <= kProgressSteps; ++i) {
      std::string text = "step " + std::to_string(i) + "/" + std::to_string(kProgressSteps);
      if (!label.empty()) text += " " + label;
      progress(ctx, text.c_str(), static_cast<int>(text.size()));
    }
  }

  if (params == "fail") {
    Write(output, outputSize, "failed as asked");
    return 1;
  }
  if (params == "words") {
    Write(output, outputSize, "just some words");
    return 0;
  }
  if (params == "empty") return 0;
  if (gb) {
    Write(output, outputSize, "{\"text\":\"\xD6\xD0\xCE\xC4\"}");  // 中文
    return 0;
  }
  if (params == "fill") {
    memset(output, 'a', static_cast<size_t>(outputSize));
    return 1;
  }
  Write(output, outputSize,
        "{\"calls\":" + std::to_string(g_calls) + ",\"request\":" + std::string(request) + "}");
  return 0;
}
