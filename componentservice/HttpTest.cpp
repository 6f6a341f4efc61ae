#include "HttpTest.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "AccessPolicy.h"
#include "Tools.h"

const char kHelloText[] = "Thank You For Use Velmora Component Services";

namespace {

// Form variables are at most 99 bytes.
const size_t kFormVarSize = 100;

// The number in form variable `name` of the body; 0 when missing, too long
// or not a number.
double FormNumber(http_message *hm, const char *name) {
  char buf[kFormVarSize] = "";
  if (mg_get_http_var(&hm->body, name, buf, sizeof(buf)) < 0) buf[0] = '\0';
  return strtod(buf, nullptr);
}

// The files under web/ are public pages: a page of any origin may read them
// (the Host check has been passed). The CORS lines name that origin, never
// "*"; an opaque or malformed Origin gets none. Returned without the final
// CR LF, as extra_headers wants them.
std::string PublicCorsHeaders(http_message *hm) {
  const mg_str *value = mg_get_http_header(hm, "Origin");
  WebOrigin origin;
  if (value == nullptr || !ParseOrigin(value->p, value->len, &origin) || origin.opaque) return "";
  std::string lines = CorsHeaderLines(origin.Serialize());
  lines.resize(lines.size() - 2);
  return lines;
}

}  // namespace

// The web root is used as the bytes of the path: it is a file-system name,
// not text to convert.
CHttpTest::CHttpTest() : webRoot_(GetProcessDir() + "/web") {
  InitOptions();
}

CHttpTest::CHttpTest(const std::string &webRoot) : webRoot_(webRoot) {
  InitOptions();
}

void CHttpTest::InitOptions() {
  fileOptions_.document_root = webRoot_.c_str();
  fileOptions_.enable_directory_listing = "yes";
}

bool CHttpTest::OnHttpRequest(std::string &uri, mg_connection *nc, http_message *hm,
                              std::string &reply) {
  if (uri == "/") return Index(nc, hm, reply);
  if (uri == "/api/hello") return ApiHello(nc, hm, reply);
  if (uri == "/api/sum") return ApiSum(nc, hm, reply);
  if (uri == "/components") return false;
  return GetFile(nc, hm, reply);
}

bool CHttpTest::Index(mg_connection *nc, http_message *hm, std::string &reply) {
  return GetFile(nc, hm, reply);
}

bool CHttpTest::GetFile(mg_connection *nc, http_message *hm, std::string &reply) {
  const std::string cors = PublicCorsHeaders(hm);
  mg_serve_http_opts opts = fileOptions_;
  if (!cors.empty()) opts.extra_headers = cors.c_str();
  mg_serve_http(nc, hm, opts);
  reply.clear();
  return true;
}

bool CHttpTest::ApiHello(mg_connection *, http_message *, std::string &reply) {
  reply = kHelloText;
  return true;
}

bool CHttpTest::ApiSum(mg_connection *, http_message *hm, std::string &reply) {
  reply = FormatSumReply(FormNumber(hm, "n1") + FormNumber(hm, "n2"));
  return true;
}

std::string FormatSumReply(double sum) {
  if (!isfinite(sum)) return "{\"result\":null}";
  // "%f" of a large double has hundreds of digits: size the text to fit.
  int n = snprintf(nullptr, 0, "%f", sum);
  std::string text(static_cast<size_t>(n) + 1, '\0');
  snprintf(&text[0], text.size(), "%f", sum);
  text.resize(static_cast<size_t>(n));
  return "{\"result\":" + text + "}";
}
