// VWebRequest: the updater's own minimal HTTP/1.1 client on blocking sockets.
//
// It fetches one URL with a plain GET into a local file (Open) and can post one
// local file as multipart/form-data (UploadFile). The "http" and "https"
// schemes are served (TLS through VTransport: system CA store, certificate
// chain and host name checked); no redirects, no decompression. Bodies may be
// delimited by Content-Length or by the chunked transfer coding (RFC 7230
// §4.1). Every Open is bounded: an overall deadline and a body size cap
// (SetLimits), besides the per-step timeouts below.
//
// Ownership: the object owns its socket, its transport and, when Open was told
// to, the file it wrote; Close releases them and the destructor calls Close.
// All texts are caller-owned, NUL-terminated buffers. Every call blocks the
// calling thread. Progress and failures are printed on standard output;
// callers see the bool result and, after a failure, ErrorText().
#ifndef UPDATER_VWEBREQUEST_H
#define UPDATER_VWEBREQUEST_H

#include <cstddef>

// Scheme codes returned by ParseURL; kSchemeHttp and kSchemeHttps are served.
enum : long {
  kSchemeUnknown = 0,
  kSchemeFtp = 1,
  kSchemeHttp = 2,
  kSchemeHttps = 3,
};

constexpr int kConnectTimeoutMs = 10000;  // connecting to the server
constexpr int kHeaderTimeoutMs = 10000;   // whole response header, first byte to blank line
constexpr int kBodyRecvTimeoutMs = 1000;  // each receive of the body
constexpr int kMaxResponseHeader = 1024;  // bytes of response header accepted
constexpr int kMaxFilePath = 200;         // m_szFilePath, terminating NUL included
constexpr int kMaxErrorText = 256;        // m_szError, terminating NUL included
constexpr long long kDefaultMaxBodyBytes = 2147483648LL;  // body cap until SetLimits
constexpr int kDefaultDeadlineMs = 600000;                // whole Open until SetLimits

class VTransport;

class VWebRequest {
 public:
  VWebRequest();
  virtual ~VWebRequest();  // calls Close

  // Fetches lpszURL with GET and stores the body in lpszDestPath + lpszFileName
  // (lpszDestPath defaults to "/tmp/" and is used verbatim as a prefix; an empty
  // file name is replaced by the current time in seconds). A symbolic link or a
  // file owned by another user at that path is never written through. Returns
  // true when the whole body is in m_szFilePath; the connection stays open until
  // Close. On false everything is closed already, a partly written file is
  // removed and ErrorText() says why. A body above the size cap, longer than
  // its announced length, or not complete by the deadline fails.
  virtual bool Open(char *lpszURL, char *lpszDestPath, char *lpszFileName, bool bDeleteOnClose);

  // Bounds the next Opens: at most maxBodyBytes of body, and the whole
  // download (connect, header, body) within deadlineMs.
  void SetLimits(long long maxBodyBytes, int deadlineMs);

  // Why the last Open or UploadFile failed (the printed reason); empty
  // after a success.
  const char *ErrorText() const { return m_szError; }

  // True when the last failure was the TLS handshake (certificate chain,
  // host name, protocol): the server could not be trusted.
  bool TlsFailed() const { return m_bTlsFailed; }

  // Closes the socket; deletes the downloaded file when Open was asked to.
  // Safe to call any number of times. Always returns 0.
  virtual int Close();

  // Posts lpszLocalFile as the form field "FileData" named lpszFileName.
  // True when the server answered 200; the connection then stays open.
  virtual bool UploadFile(char *lpszURL, char *lpszFileName, char *lpszLocalFile);

  // Splits "scheme://server[:port][/object]" (no "://" means http). Fills
  // lpszServer (nServerLen bytes) and lpszObject (nObjectLen bytes, "/" when
  // the URL has no path), sets nScheme and nPort (80 by default, 443 for
  // https, RFC 2818 §2.3). Only a ':' before the first '/' starts a port; an
  // IPv6 literal keeps its brackets in lpszServer ("[::1]"). False when a
  // part does not fit its buffer, the port is above 65535, a '[' has no ']'
  // or the URL holds a control character (a CR or LF would inject lines into
  // the request).
  // Pure: touches nothing but its arguments.
  static bool ParseURL(char *lpszURL, long &nScheme, char *lpszServer, int nServerLen,
                       char *lpszObject, int nObjectLen, short &nPort);

  // Receives the response header one byte per recv, so no body byte is taken
  // with it, up to and including the blank line that ends it. Returns the
  // number of bytes stored (at most nBufferLen, no NUL added), or -1 on a
  // receive error, a connection closed early, a header larger than nBufferLen
  // or no complete header within kHeaderTimeoutMs.
  static int ResponseHeader(int nSocket, char *lpszBuffer, int nBufferLen);

  // Copies the value of header field lpszField from the NUL-terminated header
  // block lpszHeader into lpszValue (zero-filled first). The name is matched
  // without regard to case at the start of a header line and must be followed
  // by ':'; blanks around the value are dropped (RFC 7230 §3.2.4). Returns the
  // value's length, 0 for an empty value, -1 when the field is absent or the
  // value needs nValueLen bytes or more.
  static int GetFieldValue(const char *lpszHeader, const char *lpszField, char *lpszValue,
                           int nValueLen);

  // Receives exactly nContentLength body bytes into lpszFilePath from a plain
  // socket, each receive waiting at most kBodyRecvTimeoutMs. Refuses a
  // content-coded body (bGzipCompress). False on any receive or write error;
  // a partly written file is left for the caller.
  static bool DownloadFile(int nSocket, long nContentLength, const char *lpszFilePath,
                           bool bGzipCompress);

  // Receives a chunked body (RFC 7230 §4.1) and stores the decoded data in
  // lpszFilePath. Same failure rules as DownloadFile.
  static bool DownloadFileByChunked(int nSocket, const char *lpszFilePath, bool bGzipCompress);

  // The file that Open wrote (valid until Close); empty when none.
  const char *FilePath() const { return m_szFilePath; }

 protected:
  int m_nSocket;                    // connected socket, -1 when none
  char m_szFilePath[kMaxFilePath];  // file Open writes; empty when none
  bool m_bDeleteOnClose;            // Close removes m_szFilePath

 private:
  // Records and prints why the current call fails.
  void SetError(const char *text, bool tls = false);

  VTransport *m_pTransport = nullptr;  // owned; over m_nSocket while connected
  long long m_nMaxBodyBytes = kDefaultMaxBodyBytes;
  int m_nDeadlineMs = kDefaultDeadlineMs;
  char m_szError[kMaxErrorText];  // reason of the last failure
  bool m_bTlsFailed = false;

  // The start of Open and UploadFile: splits lpszURL as ParseURL does into
  // lpszServer, lpszObject and nPort, prints them ("Server:", "Port:",
  // "Object:") and connects m_nSocket to the server, with TLS for https,
  // within timeoutMs.
  // On false the failing step is printed (a scheme other than http or https
  // prints nothing) and everything is closed already.
  bool Connect(char *lpszURL, char *lpszServer, int nServerLen, char *lpszObject, int nObjectLen,
               unsigned &nPort, int timeoutMs);
};

#endif  // UPDATER_VWEBREQUEST_H
