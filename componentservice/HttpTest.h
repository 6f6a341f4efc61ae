// CHttpTest: the first HTTP handler. Serves the files of the folder "web"
// beside the executable and answers the two demonstration calls
// "/api/hello" and "/api/sum". Leaves "/components" to the dispatcher.
#ifndef HTTPTEST_H
#define HTTPTEST_H

#include <string>

#include "WebServer.h"

// Reply of "/api/hello".
extern const char kHelloText[];

class CHttpTest : public IHttpHandler {
 public:
  // Web root = the executable's folder + "/web".
  CHttpTest();
  // Web root given explicitly.
  explicit CHttpTest(const std::string &webRoot);
  CHttpTest(const CHttpTest &) = delete;
  CHttpTest &operator=(const CHttpTest &) = delete;

  bool OnHttpRequest(std::string &uri, mg_connection *nc, http_message *hm,
                     std::string &reply) override;

  // "/": the index page (or a listing), as GetFile.
  bool Index(mg_connection *nc, http_message *hm, std::string &reply);
  // Any other path: the file below the web root, or the file server's error.
  // A request with an Origin gets "Access-Control-Allow-Origin: <origin>" and
  // "Vary: Origin": the pages are public.
  bool GetFile(mg_connection *nc, http_message *hm, std::string &reply);
  bool ApiHello(mg_connection *nc, http_message *hm, std::string &reply);
  // Adds the form variables n1 and n2 of the body: {"result":<sum>}.
  bool ApiSum(mg_connection *nc, http_message *hm, std::string &reply);

  const std::string &WebRoot() const { return webRoot_; }

 private:
  void InitOptions();

  std::string webRoot_;               // folder served; not changed after construction
  mg_serve_http_opts fileOptions_{};  // for every file
};

// The "/api/sum" reply for a sum: {"result":<value with six decimals>}, or
// {"result":null} when the sum is not finite (JSON has no infinity or NaN).
std::string FormatSumReply(double sum);

#endif  // HTTPTEST_H
