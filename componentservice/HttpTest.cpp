#include "HttpTest.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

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
  indexOptions_.document_root = webRoot_.c_str();
  indexOptions_.enable_directory_listing = "yes";
  indexOptions_.extra_headers = "Access-Control-Allow-Origin: *";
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
  mg_serve_http(nc, hm, indexOptions_);
  reply.clear();
  return true;
}

bool CHttpTest::GetFile(mg_connection *nc, http_message *hm, std::string &reply) {
  mg_serve_http(nc, hm, fileOptions_);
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
