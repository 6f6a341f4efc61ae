#include "VWebRequest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "VHttpParse.h"

namespace {

constexpr int kUrlPartSize = 1024;      // server and object buffers
constexpr int kRequestSize = 8192;      // GET request text
constexpr int kFieldValueSize = 10;     // Content-Length value, 9 digits at most
constexpr int kMaxDestPath = 199;       // destination directory text
constexpr int kBodyChunk = 1024;        // one receive of the body
constexpr int kBoundarySize = 40;       // multipart boundary
constexpr int kPartHeaderSize = 8192;   // multipart part header and trailer
constexpr int kPostHeaderSize = 18192;  // POST request header
constexpr int kUploadChunk = 8192;      // one read/send of an uploaded file
constexpr int kMaxPort = 65535;

const char kDefaultDestPath[] = "/tmp/";

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends all of data; MSG_NOSIGNAL keeps a peer that closed early from killing
// the updater with SIGPIPE. Returns len, or the failing send's result.
ssize_t sendAll(int fd, const char *data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    const ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

// sendAll that prints the failing send's result; true when all of data went.
bool sendOrReport(int fd, const char *data, size_t len) {
  const ssize_t sent = sendAll(fd, data, len);
  if (sent == static_cast<ssize_t>(len)) return true;
  printf("Network I/O fail, ret=%d\n", static_cast<int>(sent));
  return false;
}

// Connects with kConnectTimeoutMs instead of the kernel's minutes-long SYN
// retry budget; the socket is blocking again afterwards.
bool connectWithTimeout(int fd, const sockaddr_in &addr) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
  if (rc < 0 && errno == EINPROGRESS) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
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

// True when path names a regular file of our own (not a link): the only kind
// of file Close may delete.
bool isOwnRegularFile(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Socket, name resolution and connection shared by Open and UploadFile.
// Prints the failing step; returns the connected socket or -1.
int connectTo(const char *server, short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    puts("create socket fail");
    return -1;
  }
  hostent *host = gethostbyname(server);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
    puts("invalid server name");
    close(fd);
    return -1;
  }
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof(addr.sin_addr));
  if (!connectWithTimeout(fd, addr)) {
    puts("connect server fail");
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the response header into header (kMaxResponseHeader + 1 bytes) and
// checks the status line. Prints the failing step.
bool readStatus200(int fd, char *header) {
  const int n = VWebRequest::ResponseHeader(fd, header, kMaxResponseHeader);
  if (n == -1) {
    puts("ResponseHeader fail");
    return false;
  }
  header[n] = '\0';
  printf("\nResponse Data:\n%s\n", header);
  if (n < 4 || memcmp(header, "HTTP", 4) != 0) {
    puts("Invalid Http Packet");
    return false;
  }
  if (!httpStatusIs200(header, static_cast<size_t>(n))) {
    puts("Return No 200");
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

struct ChunkFile {
  FILE *fp;
  bool writeFailed;
};

bool writeChunk(const char *data, size_t len, void *user) {
  ChunkFile *out = static_cast<ChunkFile *>(user);
  const size_t written = fwrite(data, 1, len, out->fp);
  if (written != len) {
    printf("fwrite fail: %d\n", static_cast<int>(written));
    out->writeFailed = true;
    return false;
  }
  return true;
}

}  // namespace

VWebRequest::VWebRequest() : m_nSocket(-1), m_bDeleteOnClose(false) {
  memset(m_szFilePath, 0, sizeof(m_szFilePath));
}

VWebRequest::~VWebRequest() {
  Close();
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

  nPort = 80;
  if (nServerLen <= 0 || nObjectLen <= 0) return false;
  memset(lpszServer, 0, static_cast<size_t>(nServerLen));

  const char *object = nullptr;
  const char *colon = strchr(rest, ':');
  if (colon != nullptr) {
    const size_t serverLen = static_cast<size_t>(colon - rest);
    if (serverLen > static_cast<size_t>(nServerLen - 1)) return false;
    memcpy(lpszServer, rest, serverLen);
    // The port runs from the colon to the first '/' (or the end); it must be
    // a plain decimal number that fits a TCP port, or we would connect to a
    // port nobody asked for.
    const char *slash = strchr(colon + 1, '/');
    const char *portEnd = slash != nullptr ? slash : colon + 1 + strlen(colon + 1);
    long port = 0;
    for (const char *p = colon + 1; p < portEnd && *p >= '0' && *p <= '9'; ++p) {
      port = port * 10 + (*p - '0');
      if (port > kMaxPort) return false;
    }
    nPort = static_cast<short>(port);
    object = slash;
  } else {
    const char *slash = strchr(rest, '/');
    const size_t serverLen = slash != nullptr ? static_cast<size_t>(slash - rest) : strlen(rest);
    if (serverLen > static_cast<size_t>(nServerLen - 1)) return false;
    memcpy(lpszServer, rest, serverLen);
    object = slash;
  }

  if (object == nullptr) object = "/";
  const size_t objectLen = strlen(object);
  if (objectLen >= static_cast<size_t>(nObjectLen)) return false;
  memcpy(lpszObject, object, objectLen + 1);
  return true;
}

int VWebRequest::ResponseHeader(int nSocket, char *lpszBuffer, int nBufferLen) {
  if (nBufferLen <= 0) return -1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeaderTimeoutMs);
  int n = 0;
  while (n < nBufferLen) {
    pollfd pfd = {nSocket, POLLIN, 0};
    const int ready = poll(&pfd, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;  // error, or no complete header in time
    char c;
    const ssize_t got = recv(nSocket, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;  // a close before the blank line is no header
    lpszBuffer[n++] = c;
    if (httpHeaderEnded(lpszBuffer, static_cast<size_t>(n))) return n;
  }
  // Taking a cut header would make the rest of it the start of the body.
  return -1;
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
  auto receive = [nSocket, nContentLength](FILE *fp) {
    char buffer[kBodyChunk];
    long remaining = nContentLength;
    while (remaining > 0) {
      const size_t chunk = remaining < kBodyChunk ? static_cast<size_t>(remaining) : kBodyChunk;
      memset(buffer, 0, sizeof(buffer));
      size_t filled = 0;
      while (filled < chunk) {
        const ssize_t got = recv(nSocket, buffer + filled, chunk - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          printf("recv fail: %d\n", static_cast<int>(got));
          return false;
        }
        filled += static_cast<size_t>(got);
      }
      const size_t written = fwrite(buffer, 1, chunk, fp);
      if (written != chunk) {
        printf("fwrite fail: %d\n", static_cast<int>(written));
        return false;
      }
      remaining -= static_cast<long>(chunk);
    }
    return true;
  };
  return receiveBody("[VWebRequest::DownloadFile]", lpszFilePath, bGzipCompress, receive);
}

bool VWebRequest::DownloadFileByChunked(int nSocket, const char *lpszFilePath, bool bGzipCompress) {
  auto receive = [nSocket](FILE *fp) {
    ChunkFile out = {fp, false};
    VChunkedDecoder decoder(writeChunk, &out);
    char buffer[kBodyChunk];
    for (;;) {
      const ssize_t got = recv(nSocket, buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        printf("recv fail: %d\n", static_cast<int>(got));
        return false;
      }
      size_t used = 0;
      const VChunkedDecoder::Status status = decoder.Feed(buffer, static_cast<size_t>(got), &used);
      if (status == VChunkedDecoder::kDone) return true;
      if (status == VChunkedDecoder::kError) {
        if (!out.writeFailed) puts("[VWebRequest::DownloadFileByChunked] invalid chunked body.");
        return false;
      }
    }
  };
  return receiveBody("[VWebRequest::DownloadFileByChunked]", lpszFilePath, bGzipCompress, receive);
}

bool VWebRequest::Connect(char *lpszURL, char *lpszServer, int nServerLen, char *lpszObject,
                          int nObjectLen, unsigned &nPort) {
  long scheme = kSchemeUnknown;
  short port = 80;
  memset(lpszServer, 0, static_cast<size_t>(nServerLen));
  memset(lpszObject, 0, static_cast<size_t>(nObjectLen));
  if (!ParseURL(lpszURL, scheme, lpszServer, nServerLen, lpszObject, nObjectLen, port)) {
    puts("ParseURL fail");
    Close();
    return false;
  }
  if (scheme != kSchemeHttp) {
    Close();
    return false;
  }
  nPort = static_cast<unsigned short>(port);
  printf("Server:%s\n", lpszServer);
  printf("Port:%u\n", nPort);
  printf("Object:%s\n", lpszObject);

  m_nSocket = connectTo(lpszServer, port);
  if (m_nSocket < 0) {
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

  char server[kUrlPartSize];
  char object[kUrlPartSize];
  unsigned portNumber = 80;
  if (!Connect(lpszURL, server, sizeof(server), object, sizeof(object), portNumber)) return false;

  // Everything below reports its own line, closes and fails.
  auto fail = [this](const char *message) {
    if (message != nullptr) puts(message);
    Close();
    return false;
  };

  char request[kRequestSize];
  memset(request, 0, sizeof(request));
  const int requestLen = snprintf(request, sizeof(request),
                                  "GET %s HTTP/1.1\r\nHost: %s:%u\r\nAccept: */*\r\n"
                                  "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                                  "Connection: Keep-Alive\r\n\r\n",
                                  object, server, portNumber);
  if (requestLen < 0 || requestLen >= static_cast<int>(sizeof(request))) {
    return fail("ParseURL fail");
  }
  if (!sendOrReport(m_nSocket, request, static_cast<size_t>(requestLen))) return fail(nullptr);

  char header[kMaxResponseHeader + 1];
  memset(header, 0, sizeof(header));
  if (!readStatus200(m_nSocket, header)) return fail(nullptr);
  const size_t headerLen = strlen(header);

  timeval tv;
  tv.tv_sec = kBodyRecvTimeoutMs / 1000;
  tv.tv_usec = (kBodyRecvTimeoutMs % 1000) * 1000;
  setsockopt(m_nSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  // Any content coding but identity is refused: storing a coded body as the
  // package would hand the installer a file it cannot read.
  bool compressed = false;
  const char *value = nullptr;
  size_t valueLen = 0;
  if (httpFindField(header, headerLen, "Content-Encoding", &value, &valueLen) && valueLen > 0 &&
      !httpTokenEquals(value, valueLen, "identity")) {
    if (containsToken(value, valueLen, "gzip") || containsToken(value, valueLen, "mpk")) {
      puts("use Gzip Compress");
    } else {
      printf("unsupported Content-Encoding: %.*s\n", static_cast<int>(valueLen), value);
    }
    compressed = true;
  }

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
  }

  // Destination: the directory text is a verbatim prefix, so it ends in '/'.
  const char *dir =
      (lpszDestPath != nullptr && lpszDestPath[0] != '\0') ? lpszDestPath : kDefaultDestPath;
  if (strlen(dir) > static_cast<size_t>(kMaxDestPath)) return fail("destination path too long");
  const bool named = lpszFileName != nullptr && lpszFileName[0] != '\0';
  if (named && (strchr(lpszFileName, '/') != nullptr || strcmp(lpszFileName, ".") == 0 ||
                strcmp(lpszFileName, "..") == 0)) {
    return fail("invalid file name");
  }
  char path[kMaxFilePath];
  const int pathLen =
      named ? snprintf(path, sizeof(path), "%s%s", dir, lpszFileName)
            : snprintf(path, sizeof(path), "%s%lu", dir, static_cast<unsigned long>(time(nullptr)));
  if (pathLen < 0 || pathLen >= static_cast<int>(sizeof(path))) {
    return fail("destination path too long");
  }
  memcpy(m_szFilePath, path, static_cast<size_t>(pathLen) + 1);
  printf("tmp file:%s\n", m_szFilePath);

  const bool ok = chunked ? DownloadFileByChunked(m_nSocket, m_szFilePath, compressed)
                          : DownloadFile(m_nSocket, contentLength, m_szFilePath, compressed);
  if (!ok) return fail("get data fail");
  return true;
}

int VWebRequest::Close() {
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
  if (!Connect(lpszURL, server, sizeof(server), object, sizeof(object), portNumber)) return false;

  FILE *file = nullptr;
  auto fail = [this, &file](const char *message) {
    if (message != nullptr) puts(message);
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

  char partHeader[kPartHeaderSize];
  char trailer[kPartHeaderSize];
  memset(partHeader, 0, sizeof(partHeader));
  memset(trailer, 0, sizeof(trailer));
  const int partLen =
      snprintf(partHeader, sizeof(partHeader),
               "--%s\r\nContent-Disposition: form-data; name=\"FileData\"; "
               "filename=\"%s\"\r\nContent-Type: application/doz-office.doz\r\n\r\n",
               boundary, lpszFileName);
  const int trailerLen = snprintf(trailer, sizeof(trailer), "\r\n--%s--\r\n", boundary);
  if (partLen < 0 || partLen >= static_cast<int>(sizeof(partHeader))) {
    return fail("invalid file name");
  }

  char request[kPostHeaderSize];
  memset(request, 0, sizeof(request));
  const unsigned long contentLength = static_cast<unsigned long>(partLen) +
                                      static_cast<unsigned long>(trailerLen) +
                                      static_cast<unsigned long>(fileSize);
  const int requestLen = snprintf(
      request, sizeof(request),
      "POST %s HTTP/1.1\r\nHost: %s:%u\r\n"
      "User-Agent: Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:34.0) Gecko/20100101 Firefox/34.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: zh-cn,zh;q=0.8,en-us;q=0.5,en;q=0.3\r\n"
      "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nCache-Conrol: max-age=0\r\n"
      "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %lu\r\n\r\n",
      object, server, portNumber, boundary, contentLength);
  if (requestLen < 0 || requestLen >= static_cast<int>(sizeof(request))) {
    return fail("ParseURL fail");
  }
  puts("\nHTTP Request:");
  printf("%s", request);

  if (!sendOrReport(m_nSocket, request, static_cast<size_t>(requestLen)) ||
      !sendOrReport(m_nSocket, partHeader, static_cast<size_t>(partLen))) {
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
    if (!sendOrReport(m_nSocket, chunk, got)) return fail(nullptr);
    printf("send data: %d (%u) bytes\n", static_cast<int>(want), static_cast<unsigned>(got));
    remaining -= static_cast<long>(got);
  }
  fclose(file);
  file = nullptr;

  if (!sendOrReport(m_nSocket, trailer, static_cast<size_t>(trailerLen))) return fail(nullptr);

  char header[kMaxResponseHeader + 1];
  memset(header, 0, sizeof(header));
  if (!readStatus200(m_nSocket, header)) return fail(nullptr);
  return true;
}
