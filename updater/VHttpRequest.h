// Pure HTTP/1.1 request texts for VWebRequest: the request head and the
// pieces of a multipart/form-data body (RFC 7578). Nothing here touches a
// socket or a file; the caller sends what these return.
//
// Every argument is a caller-owned, NUL-terminated text used verbatim: the
// caller vouches that none holds a CR or LF (ParseURL refuses control
// characters in the URL; UploadFile refuses them in the file name).
#ifndef UPDATER_VHTTPREQUEST_H
#define UPDATER_VHTTPREQUEST_H

#include <string>

// The request head: "METHOD object HTTP/1.1", "Host: server:port" (the port
// always written, as the updater's peers have always seen it), the field
// lines in `fields` (each ending in CRLF, "" for none), then
// "Content-Length: n" when contentLength >= 0, and the blank line.
std::string httpRequestHead(const char *method, const char *object, const char *server,
                            unsigned port, const char *fields, long long contentLength);

// The head of the one file part of a form: its boundary line,
// Content-Disposition with the form field and file name, Content-Type and the
// blank line. The file's bytes follow it.
std::string multipartFileHead(const char *boundary, const char *field, const char *fileName,
                              const char *contentType);

// What closes the form after the file's bytes: CRLF and the final boundary.
std::string multipartClose(const char *boundary);

#endif  // UPDATER_VHTTPREQUEST_H
