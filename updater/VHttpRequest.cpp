/*
 * Builds request texts as strings by appending each argument verbatim between fixed
 * CRLF-terminated pieces.
 */
#include "VHttpRequest.h"

std::string httpRequestHead(const char *method, const char *object, const char *server,
                            unsigned port, const char *fields, long long contentLength) {
  std::string head;
  head.append(method).append(" ").append(object).append(" HTTP/1.1\r\n");
  // For example, ("GET", "/x", "h", 80, "", -1) gives "GET /x HTTP/1.1\r\nHost: h:80\r\n\r\n"; a
  // negative length leaves out Content-Length, while 0 writes it.
  head.append("Host: ").append(server).append(":").append(std::to_string(port)).append("\r\n");
  head.append(fields);
  if (contentLength >= 0) {
    head.append("Content-Length: ").append(std::to_string(contentLength)).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

std::string multipartFileHead(const char *boundary, const char *field, const char *fileName,
                              const char *contentType) {
  std::string head;
  head.append("--").append(boundary).append("\r\n");
  head.append("Content-Disposition: form-data; name=\"").append(field);
  head.append("\"; filename=\"").append(fileName).append("\"\r\n");
  head.append("Content-Type: ").append(contentType).append("\r\n\r\n");
  return head;
}

std::string multipartClose(const char *boundary) {
  // The leading CRLF ends the file's bytes so the boundary starts its own line; the trailing "--"
  // marks the form's end.
  return std::string("\r\n--").append(boundary).append("--\r\n");
}
