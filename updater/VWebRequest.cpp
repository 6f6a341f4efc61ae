#include "VWebRequest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "VHttpParse.h"
#include "VHttpRequest.h"
#include "VTransport.h"

namespace {

constexpr int kUrlPartSize = 1024;         // server and object buffers
constexpr size_t kRequestSize = 8192;      // GET request text
constexpr int kFieldValueSize = 20;        // Content-Length value: 18 digits and more are refused
constexpr int kMaxDestPath = 199;          // destination directory text
constexpr int kBodyChunk = 65536;          // one receive of the body
constexpr int kBoundarySize = 40;          // multipart boundary
constexpr size_t kPartHeaderSize = 8192;   // multipart part header and trailer
constexpr size_t kPostHeaderSize = 18192;  // POST request header
constexpr int kUploadChunk = 8192;         // one read/send of an uploaded file
constexpr int kMaxPort = 65535;

const char kDefaultDestPath[] = "/tmp/";

// The field lines our requests have always carried (peers may log or match
// them); UploadFile adds the form's Content-Type after kPostFields.
const char kGetFields[] =
    "Accept: */*\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
    "Connection: Keep-Alive\r\n";
const char kPostFields[] =
    "User-Agent: Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:34.0) Gecko/20100101 Firefox/34.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: zh-cn,zh;q=0.8,en-us;q=0.5,en;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Conrol: max-age=0\r\n";

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? (left < INT_MAX ? static_cast<int>(left) : INT_MAX) : 0;
}

// What one body may cost: bytes and the moment it must be complete.
struct BodyLimits {
  long long maxBytes;
  Clock::time_point deadline;
};

// The wait for one step: its own timeout, cut to what the deadline leaves.
int stepMs(int stepTimeoutMs, Clock::time_point deadline) {
  const int left = remainingMs(deadline);
  return left < stepTimeoutMs ? left : stepTimeoutMs;
}

// Connects with kConnectTimeoutMs (or less) instead of the kernel's
// minutes-long SYN retry budget; the socket is blocking again afterwards.
bool connectWithTimeout(int fd, const sockaddr *addr, socklen_t addrLen, int timeoutMs) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = connect(fd, addr, addrLen);
  if (rc < 0 && errno == EINPROGRESS) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd pfd = {fd, POLLOUT, 0};
    do {
      rc = poll(&pfd, 1, remainingMs(deadline));
    } while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t errLen = sizeof(err);
    if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0) {
      rc = 0;
    } else {
      rc = -1;
    }
  }
  if (fcntl(fd, F_SETFL, flags) < 0) return false;
  return rc == 0;
}

// Opens the download target for writing without ever following a symbolic
// link planted at its name, and refuses anything that is not a regular file
// of our own with a single link: in a shared folder like /tmp another user
// could otherwise make us overwrite a file of their choosing.
// O_NONBLOCK keeps a planted FIFO from blocking the open; regular files
// ignore it.
FILE *openDownloadTarget(const char *path, const char *who) {
  const int fd =
      open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ELOOP) printf("%s refusing %s: it is a symbolic link.\n", who, path);
    printf("%s open file fail.\n", who);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    printf("%s refusing %s: not a regular file of our own.\n", who, path);
    printf("%s open file fail.\n", who);
    close(fd);
    return nullptr;
  }
  FILE *fp = nullptr;
  if (ftruncate(fd, 0) != 0 || (fp = fdopen(fd, "wb")) == nullptr) {
    printf("%s open file fail.\n", who);
    close(fd);
    return nullptr;
  }
  return fp;
}

// The frame of DownloadFile and DownloadFileByChunked (`who` names the caller
// in printed lines): refuses a content-coded body, opens the target, lets
// receive(fp) write the body into it and closes it.
template <typename Receive>
bool receiveBody(const char *who, const char *path, bool coded, Receive receive) {
  if (coded) {
    printf("%s bGzipCompress is true.\n", who);
    return false;
  }
  FILE *fp = openDownloadTarget(path, who);
  if (fp == nullptr) return false;
  if (!receive(fp)) {
    fclose(fp);
    return false;
  }
  // fclose flushes: a full disk may only show here.
  if (fclose(fp) != 0) {
    puts("fwrite fail: 0");
    return false;
  }
  printf("%s call end...\n", who);
  return true;
}

// True when path names a regular file of our own with one link (not a
// symbolic link): the only kind of file we may delete.
bool isOwnRegularFile(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Name resolution, socket and connection shared by Open and UploadFile.
// Every address the name has is tried in the resolver's order (IPv6 and
// IPv4), each within what is left of `timeoutMs`: a server whose first
// address is down, or that has only an IPv6 one, is still reached. Prints
// the failing step; returns the connected socket or -1.
int connectTo(const char *server, short port, int timeoutMs) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;  // not AI_ADDRCONFIG: it would drop ::1 without global IPv6
  const std::string service = std::to_string(static_cast<unsigned short>(port));
  const std::string name = HostWithoutBrackets(server);
  addrinfo *found = nullptr;
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    puts("invalid server name");
    return -1;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = -1;
  bool socketMade = false;
  for (const addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    socketMade = true;
    if (!connectWithTimeout(fd, a->ai_addr, a->ai_addrlen, remainingMs(deadline))) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) puts(socketMade ? "connect server fail" : "create socket fail");
  return fd;
}

// The response header, one byte per receive so that no body byte is taken
// with it; see VWebRequest::ResponseHeader.
int readHeader(VTransport &transport, char *buffer, int bufferLen, Clock::time_point deadline) {
  if (bufferLen <= 0) return -1;
  int n = 0;
  while (n < bufferLen) {
    char c;
    const long got = transport.Recv(&c, 1, remainingMs(deadline));
    if (got <= 0) return -1;  // error, close before the blank line, or no header in time
    buffer[n++] = c;
    if (httpHeaderEnded(buffer, static_cast<size_t>(n))) return n;
  }
  // Taking a cut header would make the rest of it the start of the body.
  return -1;
}

// Reads the response header into header (kMaxResponseHeader + 1 bytes) and
// checks the status line. Prints the failing step and sets *why.
bool readStatus200(VTransport &transport, char *header, Clock::time_point deadline,
                   std::string *why) {
  const int n = readHeader(transport, header, kMaxResponseHeader, deadline);
  if (n == -1) {
    *why = "ResponseHeader fail";
    if (transport.IsTls() && !transport.Error().empty() && transport.Error() != "timed out") {
      *why += ": " + transport.Error();
    }
    puts(why->c_str());
    return false;
  }
  header[n] = '\0';
  printf("\nResponse Data:\n%s\n", header);
  if (n < 4 || memcmp(header, "HTTP", 4) != 0) {
    *why = "Invalid Http Packet";
    puts(why->c_str());
    return false;
  }
  if (!httpStatusIs200(header, static_cast<size_t>(n))) {
    *why = "Return No 200";
    puts(why->c_str());
    return false;
  }
  return true;
}

// A Content-Length value: 1 to 18 decimal digits and nothing else (RFC 7230
// §3.3.2), so it always fits a long.
bool parseContentLength(const char *value, size_t len, long *out) {
  if (len == 0 || len > 18) return false;
  long n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    n = n * 10 + (value[i] - '0');
  }
  *out = n;
  return true;
}

bool containsToken(const char *value, size_t len, const char *word) {
  const size_t wlen = strlen(word);
  for (size_t i = 0; i + wlen <= len; ++i) {
    if (httpTokenEquals(value + i, wlen, word)) return true;
  }
  return false;
}

// Sends all of data; prints the failure the way the client always has.
bool sendOrReport(VTransport &transport, const char *data, size_t len, Clock::time_point deadline) {
  if (transport.SendAll(data, len, remainingMs(deadline))) return true;
  puts("Network I/O fail, ret=-1");
  return false;
}

// The receive of one body piece failed: prints what happened and says why.
// `cut` tells that the wait was shortened by the overall deadline.
void reportRecvFailure(long got, const VTransport &transport, bool cut, std::string *why) {
  if (got == VTransport::kTimedOut && cut) {
    *why = "download not complete by its deadline";
  } else if (got == VTransport::kTimedOut) {
    *why = "no body data within " + std::to_string(kBodyRecvTimeoutMs / 1000) + " s";
  } else if (got == VTransport::kClosed) {
    *why = "the server closed the connection before the end of the body";
  } else {
    *why = transport.Error();
  }
  // The historical line: 0 for a close, -1 for any other failure.
  printf("recv fail: %d\n", got == VTransport::kClosed ? 0 : -1);
  if (got != VTransport::kClosed) puts(why->c_str());
}

// Exactly `length` body bytes into fp, within the limits.
bool receiveFixed(VTransport &transport, long long length, FILE *fp, const BodyLimits &limits,
                  std::string *why) {
  static thread_local char buffer[kBodyChunk];
  long long remaining = length;
  while (remaining > 0) {
    const size_t want = remaining < kBodyChunk ? static_cast<size_t>(remaining) : kBodyChunk;
    const int wait = stepMs(kBodyRecvTimeoutMs, limits.deadline);
    const long got = transport.Recv(buffer, want, wait);
    if (got <= 0) {
      reportRecvFailure(got, transport, wait < kBodyRecvTimeoutMs, why);
      return false;
    }
    const size_t written = fwrite(buffer, 1, static_cast<size_t>(got), fp);
    if (written != static_cast<size_t>(got)) {
      printf("fwrite fail: %d\n", static_cast<int>(written));
      *why = "cannot write the downloaded file";
      return false;
    }
    remaining -= got;
  }
  return true;
}

struct ChunkFile {
  FILE *fp;
  bool writeFailed;
  bool overCap;
  long long maxBytes;
  long long total;
};

bool writeChunk(const char *data, size_t len, void *user) {
  ChunkFile *out = static_cast<ChunkFile *>(user);
  // Checked before writing: an endless body stops at the cap.
  if (static_cast<long long>(len) > out->maxBytes - out->total) {
    out->overCap = true;
    return false;
  }
  out->total += static_cast<long long>(len);
  const size_t written = fwrite(data, 1, len, out->fp);
  if (written != len) {
    printf("fwrite fail: %d\n", static_cast<int>(written));
    out->writeFailed = true;
    return false;
  }
  return true;
}

// A chunked body into fp, within the limits. *extra tells whether bytes
// followed the last chunk in the same receive.
bool receiveChunked(VTransport &transport, FILE *fp, const BodyLimits &limits, std::string *why,
                    bool *extra) {
  ChunkFile out = {fp, false, false, limits.maxBytes, 0};
  VChunkedDecoder decoder(writeChunk, &out);
  static thread_local char buffer[kBodyChunk];
  for (;;) {
    const int wait = stepMs(kBodyRecvTimeoutMs, limits.deadline);
    const long got = transport.Recv(buffer, sizeof(buffer), wait);
    if (got <= 0) {
      reportRecvFailure(got, transport, wait < kBodyRecvTimeoutMs, why);
      return false;
    }
    size_t used = 0;
    const VChunkedDecoder::Status status = decoder.Feed(buffer, static_cast<size_t>(got), &used);
    if (status == VChunkedDecoder::kDone) {
      *extra = used < static_cast<size_t>(got);
      return true;
    }
    if (status == VChunkedDecoder::kError) {
      if (out.overCap) {
        *why = "body larger than the limit of " + std::to_string(limits.maxBytes) + " bytes";
        puts(why->c_str());
      } else if (out.writeFailed) {
        *why = "cannot write the downloaded file";
      } else {
        *why = "invalid chunked body";
        puts("[VWebRequest::DownloadFileByChunked] invalid chunked body.");
      }
      return false;
    }
  }
}

// No overall deadline or cap: the static entry points keep only their
// per-step timeouts, as they always had.
BodyLimits unbounded() {
  return {LLONG_MAX, Clock::now() + std::chrono::hours(24 * 365)};
}

// True (the coding printed) when the response header names a content coding
// other than identity. Such a body is refused: storing it as the package
// would hand the installer a file it cannot read.
bool contentCoded(const char *header, size_t headerLen) {
  const char *value = nullptr;
  size_t valueLen = 0;
  if (!httpFindField(header, headerLen, "Content-Encoding", &value, &valueLen) || valueLen == 0 ||
      httpTokenEquals(value, valueLen, "identity")) {
    return false;
  }
  if (containsToken(value, valueLen, "gzip") || containsToken(value, valueLen, "mpk")) {
    puts("use Gzip Compress");
  } else {
    printf("unsupported Content-Encoding: %.*s\n", static_cast<int>(valueLen), value);
  }
  return true;
}

// The file Open writes, into path (kMaxFilePath bytes): the destination
// directory ("/tmp/" when none), a verbatim prefix that therefore ends in '/',
// then the file name (the current time in seconds when none). Null when
// stored, else why the pair is refused (path then left as it was).
const char *downloadPath(const char *destPath, const char *fileName, char *path) {
  const char *dir = (destPath != nullptr && destPath[0] != '\0') ? destPath : kDefaultDestPath;
  if (strlen(dir) > static_cast<size_t>(kMaxDestPath)) return "destination path too long";
  const bool named = fileName != nullptr && fileName[0] != '\0';
  if (named && (strchr(fileName, '/') != nullptr || strcmp(fileName, ".") == 0 ||
                strcmp(fileName, "..") == 0)) {
    return "invalid file name";
  }
  char text[kMaxFilePath];
  const int len =
      named ? snprintf(text, sizeof(text), "%s%s", dir, fileName)
            : snprintf(text, sizeof(text), "%s%lu", dir, static_cast<unsigned long>(time(nullptr)));
  if (len < 0 || len >= static_cast<int>(sizeof(text))) return "destination path too long";
  memcpy(path, text, static_cast<size_t>(len) + 1);
  return nullptr;
}

}  // namespace

VWebRequest::VWebRequest() : m_nSocket(-1), m_bDeleteOnClose(false) {
  memset(m_szFilePath, 0, sizeof(m_szFilePath));
  memset(m_szError, 0, sizeof(m_szError));
}

VWebRequest::~VWebRequest() {
  Close();
}

void VWebRequest::SetLimits(long long maxBodyBytes, int deadlineMs) {
  m_nMaxBodyBytes = maxBodyBytes;
  m_nDeadlineMs = deadlineMs;
}

void VWebRequest::SetError(const char *text, bool tls) {
  snprintf(m_szError, sizeof(m_szError), "%s", text);
  m_bTlsFailed = tls;
}

bool VWebRequest::ParseURL(char *lpszURL, long &nScheme, char *lpszServer, int nServerLen,
                           char *lpszObject, int nObjectLen, short &nPort) {
  // Control characters (CR and LF above all) would let a URL inject lines into
  // the request we send.
  for (const char *p = lpszURL; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return false;
  }

  const char *rest = lpszURL;
  const char *sep = strstr(lpszURL, "://");
  if (sep != nullptr) {
    const size_t schemeLen = static_cast<size_t>(sep - lpszURL);
    char scheme[kUrlPartSize];
    memset(scheme, 0, sizeof(scheme));
    if (schemeLen < sizeof(scheme)) memcpy(scheme, lpszURL, schemeLen);
    if (schemeLen < sizeof(scheme) && strcmp(scheme, "http") == 0) {
      nScheme = kSchemeHttp;
    } else if (schemeLen < sizeof(scheme) && strcmp(scheme, "https") == 0) {
      nScheme = kSchemeHttps;
    } else if (schemeLen < sizeof(scheme) && strcmp(scheme, "ftp") == 0) {
      nScheme = kSchemeFtp;
    } else {
      nScheme = kSchemeUnknown;
    }
    rest = sep + 3;
  } else {
    nScheme = kSchemeHttp;
  }

  nPort = static_cast<short>(nScheme == kSchemeHttps ? 443 : 80);
  if (nServerLen <= 0 || nObjectLen <= 0) return false;
  memset(lpszServer, 0, static_cast<size_t>(nServerLen));

  // The authority ends at the first '/' (RFC 3986 §3.2); a ':' after it
  // belongs to the path. An IPv6 literal keeps its brackets, the form the
  // Host field takes (RFC 7230 §5.4), and its own colons are no port.
  const char *object = strchr(rest, '/');
  const char *authorityEnd = object != nullptr ? object : rest + strlen(rest);
  const char *hostEnd = rest;
  if (*rest == '[') {
    const void *close = memchr(rest, ']', static_cast<size_t>(authorityEnd - rest));
    if (close == nullptr) return false;
    hostEnd = static_cast<const char *>(close) + 1;
    if (hostEnd != authorityEnd && *hostEnd != ':') return false;
  } else {
    const void *colon = memchr(rest, ':', static_cast<size_t>(authorityEnd - rest));
    hostEnd = colon != nullptr ? static_cast<const char *>(colon) : authorityEnd;
  }
  const size_t serverLen = static_cast<size_t>(hostEnd - rest);
  if (serverLen > static_cast<size_t>(nServerLen - 1)) return false;
  memcpy(lpszServer, rest, serverLen);
  if (hostEnd != authorityEnd) {
    // The port runs from the colon to the end of the authority; it must be
    // a plain decimal number that fits a TCP port, or we would connect to a
    // port nobody asked for.
    long port = 0;
    for (const char *p = hostEnd + 1; p < authorityEnd && *p >= '0' && *p <= '9'; ++p) {
      port = port * 10 + (*p - '0');
      if (port > kMaxPort) return false;
    }
    nPort = static_cast<short>(port);
  }

  if (object == nullptr) object = "/";
  const size_t objectLen = strlen(object);
  if (objectLen >= static_cast<size_t>(nObjectLen)) return false;
  memcpy(lpszObject, object, objectLen + 1);
  return true;
}

int VWebRequest::ResponseHeader(int nSocket, char *lpszBuffer, int nBufferLen) {
  VTransport transport(nSocket);
  return readHeader(transport, lpszBuffer, nBufferLen,
                    Clock::now() + std::chrono::milliseconds(kHeaderTimeoutMs));
}

int VWebRequest::GetFieldValue(const char *lpszHeader, const char *lpszField, char *lpszValue,
                               int nValueLen) {
  if (lpszValue != nullptr && nValueLen > 0) memset(lpszValue, 0, static_cast<size_t>(nValueLen));
  const char *value = nullptr;
  size_t len = 0;
  if (!httpFindField(lpszHeader, strlen(lpszHeader), lpszField, &value, &len)) return -1;
  if (len == 0) return 0;
  if (lpszValue == nullptr || nValueLen <= 0) return -1;
  if (len >= static_cast<size_t>(nValueLen)) {
    // Too long: keep what fits, NUL-terminated, and say so.
    memcpy(lpszValue, value, static_cast<size_t>(nValueLen) - 1);
    return -1;
  }
  memcpy(lpszValue, value, len);
  return static_cast<int>(len);
}

bool VWebRequest::DownloadFile(int nSocket, long nContentLength, const char *lpszFilePath,
                               bool bGzipCompress) {
  VTransport transport(nSocket);
  std::string why;
  return receiveBody("[VWebRequest::DownloadFile]", lpszFilePath, bGzipCompress, [&](FILE *fp) {
    return receiveFixed(transport, nContentLength, fp, unbounded(), &why);
  });
}

bool VWebRequest::DownloadFileByChunked(int nSocket, const char *lpszFilePath, bool bGzipCompress) {
  VTransport transport(nSocket);
  std::string why;
  bool extra = false;
  return receiveBody(
      "[VWebRequest::DownloadFileByChunked]", lpszFilePath, bGzipCompress,
      [&](FILE *fp) { return receiveChunked(transport, fp, unbounded(), &why, &extra); });
}

bool VWebRequest::Connect(char *lpszURL, char *lpszServer, int nServerLen, char *lpszObject,
                          int nObjectLen, unsigned &nPort, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  long scheme = kSchemeUnknown;
  short port = 80;
  memset(lpszServer, 0, static_cast<size_t>(nServerLen));
  memset(lpszObject, 0, static_cast<size_t>(nObjectLen));
  if (!ParseURL(lpszURL, scheme, lpszServer, nServerLen, lpszObject, nObjectLen, port)) {
    puts("ParseURL fail");
    SetError("ParseURL fail");
    Close();
    return false;
  }
  if (scheme != kSchemeHttp && scheme != kSchemeHttps) {
    SetError("only http and https addresses are served");
    Close();
    return false;
  }
  nPort = static_cast<unsigned short>(port);
  printf("Server:%s\n", lpszServer);
  printf("Port:%u\n", nPort);
  printf("Object:%s\n", lpszObject);

  m_nSocket = connectTo(lpszServer, port, stepMs(kConnectTimeoutMs, deadline));
  if (m_nSocket < 0) {
    SetError("connect server fail");
    Close();
    return false;
  }
  m_pTransport = new VTransport(m_nSocket);
  if (scheme == kSchemeHttps && !m_pTransport->StartTls(lpszServer, remainingMs(deadline))) {
    const std::string why = "TLS: " + m_pTransport->Error();
    puts(why.c_str());
    SetError(why.c_str(), true);
    Close();
    return false;
  }
  return true;
}

bool VWebRequest::Open(char *lpszURL, char *lpszDestPath, char *lpszFileName, bool bDeleteOnClose) {
  puts("[VWebRequest::Open] call in...");
  printf("[VWebRequest::Open] lpszURL = [%s]...\n", lpszURL);
  printf("[VWebRequest::Open] lpszDestPath = [%s]...\n", lpszDestPath ? lpszDestPath : "");
  printf("[VWebRequest::Open] lpszFileName = [%s]...\n", lpszFileName ? lpszFileName : "");
  m_bDeleteOnClose = bDeleteOnClose;
  SetError("");
  const BodyLimits limits = {m_nMaxBodyBytes,
                             Clock::now() + std::chrono::milliseconds(m_nDeadlineMs)};

  char server[kUrlPartSize];
  char object[kUrlPartSize];
  unsigned portNumber = 80;
  if (!Connect(lpszURL, server, sizeof(server), object, sizeof(object), portNumber,
               m_nDeadlineMs)) {
    return false;
  }

  // Everything below reports its own line, closes, removes what it wrote
  // and fails.
  std::string why;
  auto fail = [this, &why](const char *message) {
    if (message != nullptr) {
      puts(message);
      why = message;
    }
    SetError(why.c_str());
    if (m_szFilePath[0] != '\0' && isOwnRegularFile(m_szFilePath)) remove(m_szFilePath);
    memset(m_szFilePath, 0, sizeof(m_szFilePath));
    Close();
    return false;
  };

  const std::string request = httpRequestHead("GET", object, server, portNumber, kGetFields, -1);
  if (request.size() >= kRequestSize) return fail("ParseURL fail");
  if (!m_pTransport->SendAll(request.data(), request.size(), remainingMs(limits.deadline))) {
    puts("Network I/O fail, ret=-1");
    why = "cannot send the request: " + m_pTransport->Error();
    return fail(nullptr);
  }

  char header[kMaxResponseHeader + 1];
  memset(header, 0, sizeof(header));
  if (!readStatus200(
          *m_pTransport, header,
          Clock::now() + std::chrono::milliseconds(stepMs(kHeaderTimeoutMs, limits.deadline)),
          &why)) {
    return fail(nullptr);
  }
  const size_t headerLen = strlen(header);

  const bool compressed = contentCoded(header, headerLen);
  if (compressed) why = "content-coded body";
  const char *value = nullptr;
  size_t valueLen = 0;

  // Transfer-Encoding overrides Content-Length (RFC 7230 §3.3.3).
  bool chunked = false;
  long contentLength = 0;
  if (httpFindField(header, headerLen, "Transfer-Encoding", &value, &valueLen)) {
    if (!httpTokenEquals(value, valueLen, "chunked")) return fail("invalid encode");
    chunked = true;
  } else {
    char lengthText[kFieldValueSize];
    const int n = GetFieldValue(header, "Content-Length", lengthText, sizeof(lengthText));
    if (n <= 0 || !parseContentLength(lengthText, static_cast<size_t>(n), &contentLength)) {
      return fail("invalid encode");
    }
    // Refused before a byte is stored: the announced size alone is too much.
    if (contentLength > limits.maxBytes) {
      const std::string message = "Content-Length " + std::to_string(contentLength) +
                                  " above the limit of " + std::to_string(limits.maxBytes) +
                                  " bytes";
      return fail(message.c_str());
    }
  }

  const char *refused = downloadPath(lpszDestPath, lpszFileName, m_szFilePath);
  if (refused != nullptr) return fail(refused);
  printf("tmp file:%s\n", m_szFilePath);

  bool extra = false;
  const bool ok =
      chunked ? receiveBody("[VWebRequest::DownloadFileByChunked]", m_szFilePath, compressed,
                            [&](FILE *fp) {
                              return receiveChunked(*m_pTransport, fp, limits, &why, &extra);
                            })
              : receiveBody("[VWebRequest::DownloadFile]", m_szFilePath, compressed, [&](FILE *fp) {
                  return receiveFixed(*m_pTransport, contentLength, fp, limits, &why);
                });
  if (!ok) {
    puts("get data fail");
    if (why.empty()) why = "get data fail";
    return fail(nullptr);
  }
  // Bytes beyond the body are a server that does not frame what it sends,
  // or one that tries to slip in more than it announced.
  if (extra || m_pTransport->HasPending()) return fail("body longer than its announced length");
  return true;
}

int VWebRequest::Close() {
  delete m_pTransport;
  m_pTransport = nullptr;
  if (m_nSocket != -1) {
    close(m_nSocket);
    m_nSocket = -1;
  }
  // Only a file we wrote ourselves is removed; a refused link stays alone.
  if (m_bDeleteOnClose && m_szFilePath[0] != '\0' && isOwnRegularFile(m_szFilePath)) {
    remove(m_szFilePath);
  }
  memset(m_szFilePath, 0, sizeof(m_szFilePath));
  return 0;
}

bool VWebRequest::UploadFile(char *lpszURL, char *lpszFileName, char *lpszLocalFile) {
  char server[kUrlPartSize];
  char object[kUrlPartSize];
  unsigned portNumber = 80;
  SetError("");
  const auto deadline = Clock::now() + std::chrono::milliseconds(m_nDeadlineMs);
  if (!Connect(lpszURL, server, sizeof(server), object, sizeof(object), portNumber,
               m_nDeadlineMs)) {
    return false;
  }

  FILE *file = nullptr;
  std::string why;
  auto fail = [this, &file, &why](const char *message) {
    if (message != nullptr) puts(message);
    SetError(message != nullptr ? message : why.empty() ? "upload failed" : why.c_str());
    if (file != nullptr) fclose(file);
    Close();
    return false;
  };

  char boundary[kBoundarySize];
  memset(boundary, 0, sizeof(boundary));
  snprintf(boundary, sizeof(boundary), "---------------------%lu",
           static_cast<unsigned long>(time(nullptr)));
  printf("Boundary: %s\n", boundary);

  file = fopen(lpszLocalFile, "rb");
  if (file == nullptr) return fail(nullptr);
  if (fseek(file, 0, SEEK_END) != 0) return fail(nullptr);
  const long fileSize = ftell(file);
  if (fileSize < 0 || fseek(file, 0, SEEK_SET) != 0) return fail(nullptr);

  // A quote or line end in the announced name would break out of the part
  // header (RFC 7578 §4.2 leaves escaping to the sender).
  if (strpbrk(lpszFileName, "\"\r\n") != nullptr) return fail("invalid file name");

  const std::string partHeader =
      multipartFileHead(boundary, "FileData", lpszFileName, "application/doz-office.doz");
  const std::string trailer = multipartClose(boundary);
  if (partHeader.size() >= kPartHeaderSize) return fail("invalid file name");

  const long long contentLength =
      static_cast<long long>(partHeader.size() + trailer.size()) + static_cast<long long>(fileSize);
  const std::string fields =
      std::string(kPostFields) + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  const std::string request =
      httpRequestHead("POST", object, server, portNumber, fields.c_str(), contentLength);
  if (request.size() >= kPostHeaderSize) return fail("ParseURL fail");
  puts("\nHTTP Request:");
  printf("%s", request.c_str());

  if (!sendOrReport(*m_pTransport, request.data(), request.size(), deadline) ||
      !sendOrReport(*m_pTransport, partHeader.data(), partHeader.size(), deadline)) {
    return fail(nullptr);
  }

  printf("BodyData...");
  char chunk[kUploadChunk];
  long remaining = fileSize;
  while (remaining > 0) {
    const size_t want = remaining < kUploadChunk ? static_cast<size_t>(remaining) : kUploadChunk;
    const size_t got = fread(chunk, 1, want, file);
    if (got == 0) {
      printf("File I/O fail, ret=%d\n", static_cast<int>(got));
      return fail(nullptr);
    }
    // The whole piece goes out: a short send must not skip file bytes.
    if (!sendOrReport(*m_pTransport, chunk, got, deadline)) return fail(nullptr);
    printf("send data: %d (%u) bytes\n", static_cast<int>(want), static_cast<unsigned>(got));
    remaining -= static_cast<long>(got);
  }
  fclose(file);
  file = nullptr;

  if (!sendOrReport(*m_pTransport, trailer.data(), trailer.size(), deadline)) return fail(nullptr);

  char header[kMaxResponseHeader + 1];
  memset(header, 0, sizeof(header));
  if (!readStatus200(*m_pTransport, header,
                     Clock::now() + std::chrono::milliseconds(stepMs(kHeaderTimeoutMs, deadline)),
                     &why)) {
    return fail(nullptr);
  }
  return true;
}
