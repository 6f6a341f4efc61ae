// Downloads against real servers on 127.0.0.1: a scripted socket server for
// odd and broken responses, and Python's http.server publishing an update
// folder for the whole check-and-fetch flow. Files are compared byte for byte.
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtTest>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include "VWebRequest.h"
#include "updtest.h"
#include "vlbase.h"

namespace {

// Both servers are Python programs: the interpreter path and the source root come from build-time
// macros, and startServer runs the interpreter with a script or module.
const QString kPython = QStringLiteral(VL_PYTHON);
const QString kSourceDir = QStringLiteral(VL_SOURCE_DIR);

// A machine the fakes describe: UOS on x86-64 with plug-in 1.0.2 installed.
const QByteArray kUosKernel = "Linux version 4.19.0-amd64-desktop (uos@uos) (gcc 8.3.0)\n";
// Together with the kernel line and the issue text, this uname line makes the update check derive
// the tag uos+amd64 (updateFlow asserts CustomOSFlag); the x86_64 here is what yields amd64.
const QByteArray kUosUname = "Linux uos-pc 4.19.0-amd64-desktop #3100 SMP x86_64 GNU/Linux\n";
const QByteArray kUosIssue = "UnionTech OS Desktop 20 Pro\n";
// The dpkg fake's reply. Version 1.0.2 is the installed version every check compares against: a
// manifest offering 1.0.2 is not newer, and signedUpdates expects offer.installed to read 1.0.2.
const QByteArray kDpkg102 =
    "Package: itessadocchina\nStatus: install ok installed\nVersion: 1.0.2\n";

// Seeded, so the same (n, seed) pair always gives the same bytes; packageChoice_data relies on
// this to rebuild m_pkgB as randomBytes(300000, 2) and hash it. bounded(256) yields 0..255, so
// every byte value can occur.
QByteArray randomBytes(int n, quint32 seed) {
  QRandomGenerator gen(seed);
  QByteArray out(n, '\0');
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>(gen.bounded(256));
  return out;
}

// Lower-case hex from toHex(); packageChoice_data upper-cases one digest to show the comparison
// ignores case.
QString sha256Hex(const QByteArray &data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Opens url into dir/name with a fresh request; returns Open's result and
// what it printed.
bool fetch(const QString &url, const QString &dir, const QString &name, bool deleteOnClose,
           QString *printed, VWebRequest *request) {
  // Open takes mutable char pointers, so each argument is held in a local QByteArray that outlives
  // the call.
  QByteArray u = url.toLatin1();
  // The destination always gets a trailing slash, so Open receives "dir/" and joins the name
  // directly; requestTextAndPrintedLines sees it printed as lpszDestPath = [dir/].
  QByteArray d = (dir + QLatin1Char('/')).toLatin1();
  QByteArray n = name.toLatin1();
  // The capture must span the Open call and be read before it goes out of scope, so the caller
  // gets the whole transcript.
  StdoutCapture capture;
  const bool ok = request->Open(u.data(), d.data(), n.data(), deleteOnClose);
  *printed = capture.text();
  return ok;
}

}  // namespace

// Each test slot runs between init() calls that reset the fakes, the download folder and the
// update globals; the two servers and the keys are made once in initTestCase.
class TestDownload : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();

  // VWebRequest against the scripted server
  void oddResponses_data();
  void oddResponses();
  void requestTextAndPrintedLines();
  void headerDeadline();
  void connectDeadline();
  void everyAddressOfTheNameIsTried();
  void deleteOnClose();
  void fileNamedByTime();
  void refusedAndUnservedUrls();
  void neverWritesThroughPlantedFiles();
  void upload();
  void limits_data();
  void limits();

  // the update check and package download against http.server
  void updateFlow();
  void noUpdateWhenCurrentOrManifestMissing();
  void neoKylinAsksRpm();
  void packageChoice_data();
  void packageChoice();
  void plantedLinksInDownloadFolder();
  void utf8PackageName();
  void sectionSearch();
  void manifestCap();
  void signedUpdates_data();
  void signedUpdates();
  void hostsAllowed();

 private:
  QString odd(const char *path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_oddPort).arg(QLatin1String(path));
  }
  // Root of the http.server site with a trailing slash; the update code builds its requests from
  // it, and the manifest lives under UpdatePackages/ of the served folder.
  QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_webPort); }
  // http.server reads from disk on each request, so rewriting this file changes what the next
  // check downloads.
  bool publishManifest(const QByteArray &text) {
    return writeAll(m_web.filePath(QStringLiteral("UpdatePackages/Update.ini")), text);
  }
  // PackageCount is always 3, whatever sections follow; e.g. manifest("1.0.2", "") is
  // "[UpdateInfo]\nVer=1.0.2\nPackageCount=3\n\n", which is why
  // noUpdateWhenCurrentOrManifestMissing expects PackageCount 3.
  QByteArray manifest(const QByteArray &ver, const QByteArray &sections) const {
    return "[UpdateInfo]\nVer=" + ver + "\nPackageCount=3\n\n" + sections;
  }

  // Handed to the scripted server: it stores the raw request in request.bin and the POST in
  // upload.bin here, and serves the files/ subfolder that utf8PackageName fills.
  QTemporaryDir m_uploads;
  QTemporaryDir m_web;  // server root: UpdatePackages/, plus a decoy file "x"
  QProcess m_oddServer;
  QProcess m_webServer;
  // Zero until initTestCase starts the servers; startServer returns the port, or zero or less on
  // failure.
  int m_oddPort = 0;
  int m_webPort = 0;
  // Supplies the output of dpkg, rpm and the machine description, and records which commands ran;
  // tests read calls() to see which tool was asked.
  FakeCommands m_fakes;
  // Holds the key pairs "vendor" and "other", signs served files and hands out public-key lines
  // for the trust policy.
  MinisignTool m_minisign;
  QScopedPointer<QTemporaryDir> m_dl;  // fresh download folder per test
  // The bytes served as a.rpm, b_amd64.deb and c_amd64.deb; downloads are checked against these
  // byte for byte.
  QByteArray m_pkgA, m_pkgB, m_pkgC;
};

void TestDownload::initTestCase() {
  QVERIFY(m_uploads.isValid() && m_web.isValid());
  // The scripted server gets the uploads folder as its only argument besides the script.
  m_oddPort = startServer(
      m_oddServer, kPython,
      {kSourceDir + QStringLiteral("/tests/updater/odd_http_server.py"), m_uploads.path()});
  QVERIFY2(m_oddPort > 0, "scripted server did not start");

  QVERIFY(QDir(m_web.path()).mkpath(QStringLiteral("UpdatePackages")));
  // Distinct seeds and sizes keep the three packages distinguishable, so a read-back shows which
  // section was chosen; 300000 bytes makes b span many reads.
  m_pkgA = randomBytes(1000, 1);
  m_pkgB = randomBytes(300000, 2);
  m_pkgC = randomBytes(5000, 3);
  const QString pkgs = m_web.filePath(QStringLiteral("UpdatePackages/"));
  QVERIFY(writeAll(pkgs + QStringLiteral("a.rpm"), m_pkgA));
  QVERIFY(writeAll(pkgs + QStringLiteral("b_amd64.deb"), m_pkgB));
  QVERIFY(writeAll(pkgs + QStringLiteral("c_amd64.deb"), m_pkgC));
  // What an unchecked "../x" would fetch and write outside the folder.
  QVERIFY(writeAll(m_web.filePath(QStringLiteral("x")), "outside"));
  // Port "0" lets the OS pick a free port; -u turns off Python's output buffering, and --bind
  // keeps the server on the IPv4 loopback.
  m_webPort =
      startServer(m_webServer, kPython,
                  {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                   QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                   QStringLiteral("--directory"), m_web.path()});
  QVERIFY2(m_webPort > 0, "http.server did not start");

  // The fakes are installed once; init() only resets and refills them.
  QVERIFY(m_fakes.install());
  QVERIFY(m_minisign.valid());
  // Both keys are made once for the run; signedUpdates needs two so one can sign while the other
  // is trusted.
  QVERIFY2(m_minisign.make(QStringLiteral("vendor")) && m_minisign.make(QStringLiteral("other")),
           "minisign could not make the keys");
}

void TestDownload::cleanupTestCase() {
  // Restoring the globals keeps later code from pointing at the per-test folder that QTemporaryDir
  // has removed.
  stopServer(m_oddServer);
  stopServer(m_webServer);
  DownloadFolder = QStringLiteral("/tmp/");
  UpdateSettings = UpdatePolicy();
}

void TestDownload::init() {
  // Each test starts from the same machine: x86-64 with the plug-in at 1.0.2 per dpkg.
  m_fakes.reset();
  QVERIFY(m_fakes.setMachine(kUosKernel, kUosUname, kUosIssue));
  QVERIFY(m_fakes.set("dpkg", kDpkg102));
  // A private folder inside a parent we can inspect for escapes.
  m_dl.reset(new QTemporaryDir);
  QVERIFY(m_dl->isValid());
  QVERIFY(QDir(m_dl->path()).mkdir(QStringLiteral("dl")));
  // Trailing slash matters: tests build paths as DownloadFolder + "b_amd64.deb" and expect exactly
  // that from getUpdatePackage.
  DownloadFolder = m_dl->filePath(QStringLiteral("dl/"));
  // Any value other than 3 works here: a test can tell whether a check overwrote it from a
  // manifest (noUpdateWhenCurrentOrManifestMissing expects 12 after a failed fetch).
  PackageCount = 12;
  // Clears trusted keys and allowed hosts that signedUpdates and hostsAllowed add.
  UpdateSettings = UpdatePolicy();
}

void TestDownload::oddResponses_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QByteArray>("body");  // file content on success
  QTest::addColumn<QString>("message");  // printed line on failure

  const QByteArray hello("hello");
  // Success rows give the expected file content and an empty message; failure rows give no body
  // and a substring that must appear in the printed output.
  QTest::newRow("plain") << "/ok" << true << hello << "";
  QTest::newRow("HTTP/1.0") << "/http10" << true << hello << "";
  QTest::newRow("lower-case names, no blank") << "/lower" << true << hello << "";
  QTest::newRow("upper-case name, blanks") << "/blanks" << true << hello << "";
  QTest::newRow("bare LF header") << "/barelf" << true << hello << "";
  QTest::newRow("name inside another name") << "/decoy" << true << hello << "";
  QTest::newRow("zero length") << "/empty" << true << QByteArray("") << "";
  QTest::newRow("identity coding") << "/identity" << true << hello << "";
  QTest::newRow("large body") << "/big" << true << patternBytes(200000) << "";
  QTest::newRow("chunked") << "/chunked" << true << QByteArray("hello world") << "";
  QTest::newRow("chunked, large, odd chunk sizes")
      << "/chunked-big" << true << patternBytes(200000) << "";
  // The response carries both Transfer-Encoding: chunked and a Content-Length; success with
  // "hello" shows the chunked decoding is used.
  QTest::newRow("chunked wins over length") << "/chunked-over-length" << true << hello << "";
  QTest::newRow("no reason phrase") << "/noreason" << false << QByteArray() << "Return No 200";
  QTest::newRow("404") << "/404" << false << QByteArray() << "Return No 200";
  QTest::newRow("not HTTP") << "/notHttp" << false << QByteArray() << "Invalid Http Packet";
  QTest::newRow("close before header end")
      << "/early-close" << false << QByteArray() << "ResponseHeader fail";
  QTest::newRow("header too large")
      << "/huge-header" << false << QByteArray() << "ResponseHeader fail";
  // The server closes before the announced length arrives; the zero is what the last receive
  // returned.
  QTest::newRow("truncated body") << "/truncated" << false << QByteArray() << "recv fail: 0";
  QTest::newRow("no length") << "/no-length" << false << QByteArray() << "invalid encode";
  QTest::newRow("negative length") << "/negative" << false << QByteArray() << "invalid encode";
  // The whole printed line is matched, so a gzip response is refused with this exact text.
  QTest::newRow("gzip") << "/gzip" << false << QByteArray()
                        << "[VWebRequest::DownloadFile] bGzipCompress is true.";
  QTest::newRow("other coding") << "/brotli-long" << false << QByteArray()
                                << "unsupported Content-Encoding";
  QTest::newRow("bad chunk size") << "/chunked-bad" << false << QByteArray()
                                  << "invalid chunked body";
  QTest::newRow("chunked, cut short") << "/chunked-cut" << false << QByteArray() << "recv fail: 0";
}

void TestDownload::oddResponses() {
  QFETCH(QString, path);
  QFETCH(bool, ok);
  QFETCH(QByteArray, body);
  QFETCH(QString, message);
  const QString dir = m_dl->path();
  const QString file = dir + QStringLiteral("/body.bin");
  VWebRequest request;
  QString printed;
  // The request must return exactly the row's ok; only then are file contents or messages checked.
  QCOMPARE(fetch(odd(path.toLatin1().constData()), dir, QStringLiteral("body.bin"), false, &printed,
                 &request),
           ok);
  if (ok) {
    // FilePath is the destination joined with the name, without a doubled slash.
    QCOMPARE(QString::fromLatin1(request.FilePath()), file);
    QVERIFY(QFileInfo(file).isFile());
    QCOMPARE(readAll(file), body);
  } else {
    QVERIFY2(printed.contains(message), qPrintable(printed));
    // On failure FilePath is left as an empty C string.
    QCOMPARE(request.FilePath()[0], '\0');
  }
  // Close is called on every row to release the request before the next row reuses the name.
  request.Close();
}

void TestDownload::requestTextAndPrintedLines() {
  const QString dir = m_dl->path();
  VWebRequest request;
  QString printed;
  QVERIFY(fetch(odd("/record"), dir, QStringLiteral("r.bin"), false, &printed, &request));
  request.Close();
  const QByteArray port = QByteArray::number(m_oddPort);
  // The scripted server saves the raw request bytes, so the method, Host with port, the fixed
  // headers and their order are compared exactly.
  QCOMPARE(readAll(m_uploads.filePath(QStringLiteral("request.bin"))),
           "GET /record HTTP/1.1\r\nHost: 127.0.0.1:" + port +
               "\r\nAccept: */*\r\n"
               "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
               "Connection: Keep-Alive\r\n\r\n");
  const QString path = dir + QStringLiteral("/r.bin");
  // The full transcript of a successful open: the URL parts, the response header echoed between
  // "Response Data:" and a newline, the temporary file path and the closing line. The body is two
  // bytes, "ok".
  QCOMPARE(printed,
           QStringLiteral("[VWebRequest::Open] call in...\n"
                          "[VWebRequest::Open] lpszURL = [%1]...\n"
                          "[VWebRequest::Open] lpszDestPath = [%2/]...\n"
                          "[VWebRequest::Open] lpszFileName = [r.bin]...\n"
                          "Server:127.0.0.1\nPort:%3\nObject:/record\n"
                          "\nResponse Data:\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\n"
                          "tmp file:%4\n"
                          "[VWebRequest::DownloadFile] call end...\n")
               .arg(odd("/record"), dir, QString::number(m_oddPort), path));
  QCOMPARE(readAll(path), QByteArray("ok"));
}

void TestDownload::headerDeadline() {
  // The server sends a status line and then nothing: the header deadline,
  // not the server, ends the wait.
  VWebRequest request;
  QString printed;
  // The failure is reported as a header failure, the same text as an early close.
  QVERIFY(!fetch(odd("/stall"), m_dl->path(), QStringLiteral("f"), false, &printed, &request));
  QVERIFY2(printed.contains(QStringLiteral("ResponseHeader fail")), qPrintable(printed));
}

void TestDownload::connectDeadline() {
  // A listener whose accept queue is full drops further SYNs, so a connect
  // to it never completes: the connect deadline must end the attempt.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  QCOMPARE(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  // Backlog 0 leaves the smallest accept queue the kernel allows.
  QCOMPARE(listen(listener, 0), 0);
  socklen_t len = sizeof(addr);
  QCOMPARE(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  // Three non-blocking connects occupy the queue without the test waiting on them.
  int fillers[3];
  for (int &f : fillers) {
    f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  }

  VWebRequest request;
  QString printed;
  // getsockname filled in the kernel-chosen port in network byte order, hence ntohs.
  QVERIFY(!fetch(QStringLiteral("http://127.0.0.1:%1/x").arg(ntohs(addr.sin_port)), m_dl->path(),
                 QStringLiteral("f"), false, &printed, &request));
  QVERIFY2(printed.contains(QStringLiteral("connect server fail")), qPrintable(printed));
  // The fillers are closed only after the fetch, so the queue stays full for the whole attempt.
  for (int f : fillers) close(f);
  close(listener);
}

void TestDownload::everyAddressOfTheNameIsTried() {
  // A server on the IPv6 loopback alone: reached by its literal, and by
  // "localhost" where that name has ::1 as well as 127.0.0.1 (the resolver's
  // addresses are tried in turn; IPv4 alone used to be asked for).
  QProcess server;
  const int port =
      startServer(server, kPython,
                  {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                   QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("::1"),
                   QStringLiteral("--directory"), m_web.path()});
  // A bind failure on ::1 means no IPv6 loopback; the test is skipped rather than failed.
  if (port <= 0) {
    stopServer(server);
    QSKIP("no IPv6 loopback on this machine");
  }
  // Only the socket type is set, so the lookup returns addresses of every family and can show
  // whether localhost has an IPv6 entry.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  bool localhostHasIpv6 = false;
  if (getaddrinfo("localhost", nullptr, &hints, &found) == 0) {
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
      localhostHasIpv6 = localhostHasIpv6 || a->ai_family == AF_INET6;
    }
    freeaddrinfo(found);
  }
  QStringList hosts = {QStringLiteral("[::1]")};
  // Without an IPv6 entry "localhost" could never reach a server bound to ::1 alone, so that host
  // is not tried.
  if (localhostHasIpv6) hosts << QStringLiteral("localhost");
  for (const QString &host : hosts) {
    VWebRequest request;
    QString printed;
    // Removing the previous file makes each host's read-back prove its own download.
    QFile::remove(m_dl->path() + QStringLiteral("/f"));
    const bool ok = fetch(QStringLiteral("http://%1:%2/UpdatePackages/a.rpm").arg(host).arg(port),
                          m_dl->path(), QStringLiteral("f"), false, &printed, &request);
    QVERIFY2(ok, qPrintable(host + QStringLiteral(": ") + printed));
    QCOMPARE(readAll(m_dl->path() + QStringLiteral("/f")), m_pkgA);
  }
  stopServer(server);
}

void TestDownload::deleteOnClose() {
  const QString file = m_dl->path() + QStringLiteral("/f");
  QString printed;
  {
    // Failed body: the partial file goes at once, whatever Close would do.
    VWebRequest request;
    QVERIFY(
        !fetch(odd("/truncated"), m_dl->path(), QStringLiteral("f"), false, &printed, &request));
    QVERIFY(!QFileInfo::exists(file));
    // ErrorText gives the reason in words even though nothing was printed to compare here.
    QVERIFY2(QByteArray(request.ErrorText()).contains("closed the connection"),
             request.ErrorText());
  }
  {
    // Failed body, delete on close: gone.
    VWebRequest request;
    QVERIFY(!fetch(odd("/truncated"), m_dl->path(), QStringLiteral("f"), true, &printed, &request));
    QVERIFY(!QFileInfo::exists(file));
  }
  {
    // Success, delete on close: there until Close; Close twice is harmless.
    VWebRequest request;
    QVERIFY(fetch(odd("/ok"), m_dl->path(), QStringLiteral("f"), true, &printed, &request));
    QCOMPARE(readAll(file), QByteArray("hello"));
    // Close returns 0 both when it deletes the file and when there is nothing left to delete.
    QCOMPARE(request.Close(), 0);
    QVERIFY(!QFileInfo::exists(file));
    QCOMPARE(request.Close(), 0);
  }
}

void TestDownload::fileNamedByTime() {
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  VWebRequest request;
  QString printed;
  // An empty file name makes Open name the file by the current time in seconds since the epoch.
  QVERIFY(fetch(odd("/ok"), m_dl->path(), QString(), false, &printed, &request));
  const qint64 after = QDateTime::currentSecsSinceEpoch();
  const QString name = QFileInfo(QString::fromLatin1(request.FilePath())).fileName();
  bool numeric = false;
  const qint64 secs = name.toLongLong(&numeric);
  // The name must parse as a number lying between the two clock readings taken around the call.
  QVERIFY2(numeric && secs >= before && secs <= after, qPrintable(name));
  QCOMPARE(readAll(QString::fromLatin1(request.FilePath())), QByteArray("hello"));
}

void TestDownload::refusedAndUnservedUrls() {
  // A port nobody listens on: bind one, never listen, then connect to it.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 reserves a free port; without listen() a connect to it is refused.
  QCOMPARE(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  QCOMPARE(getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const int closedPort = ntohs(addr.sin_port);

  VWebRequest request;
  QString printed;
  QVERIFY(!fetch(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort), m_dl->path(),
                 QStringLiteral("f"), false, &printed, &request));
  QVERIFY2(printed.contains(QStringLiteral("connect server fail")), qPrintable(printed));
  // An https URL to the same closed port fails at connect too, and ErrorText keeps that failure's
  // text.
  QVERIFY(!fetch(QStringLiteral("https://127.0.0.1:%1/x").arg(closedPort), m_dl->path(),
                 QStringLiteral("f"), false, &printed, &request));
  QVERIFY2(printed.contains(QStringLiteral("connect server fail")), qPrintable(printed));
  QCOMPARE(QString::fromLatin1(request.ErrorText()), QStringLiteral("connect server fail"));
  close(s);

  // Other schemes are refused before any connection is made.
  for (const char *url : {"HTTP://127.0.0.1:1/x", "ftp://127.0.0.1/x"}) {
    QVERIFY(
        !fetch(QLatin1String(url), m_dl->path(), QStringLiteral("f"), false, &printed, &request));
    // No "Server:" line means the URL was rejected before it was split into host and port.
    QVERIFY2(!printed.contains(QStringLiteral("Server:")), qPrintable(printed));
  }
  // None of the failed attempts left a file behind.
  QVERIFY(QDir(m_dl->path()).entryList(QDir::Files).isEmpty());
}

void TestDownload::neverWritesThroughPlantedFiles() {
  const QString dir = m_dl->path();
  const QString victim = dir + QStringLiteral("/victim");
  QVERIFY(writeAll(victim, "precious"));
  // The link sits where the download would be written and points at a file that must stay intact.
  QVERIFY(QFile::link(victim, dir + QStringLiteral("/link")));
  QString printed;
  {
    VWebRequest request;
    // Delete-on-close is set, yet the refusal must neither write through the link nor remove it
    // (checked below).
    QVERIFY(!fetch(odd("/ok"), dir, QStringLiteral("link"), true, &printed, &request));
    QVERIFY2(printed.contains(QStringLiteral("symbolic link")), qPrintable(printed));
  }
  QCOMPARE(readAll(victim), QByteArray("precious"));
  QVERIFY(QFileInfo(dir + QStringLiteral("/link")).isSymLink());  // not deleted either

  // A FIFO would block a plain open for ever.
  QCOMPARE(mkfifo(QFile::encodeName(dir + QStringLiteral("/fifo")).constData(), 0666), 0);
  {
    VWebRequest request;
    QVERIFY(!fetch(odd("/ok"), dir, QStringLiteral("fifo"), true, &printed, &request));
    QVERIFY2(printed.contains(QStringLiteral("open file fail")), qPrintable(printed));
  }

  // A file another user owns (planted before we ran) is not ours to write.
  if (geteuid() != 0) QSKIP("needs root to create a file owned by another user");
  const QString foreign = dir + QStringLiteral("/foreign");
  QVERIFY(writeAll(foreign, "theirs"));
  // Any uid other than the test's own makes the file foreign.
  QCOMPARE(chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
  VWebRequest request;
  QVERIFY(!fetch(odd("/ok"), dir, QStringLiteral("foreign"), true, &printed, &request));
  QVERIFY2(printed.contains(QStringLiteral("not a regular file of our own")), qPrintable(printed));
  // Close with delete-on-close must leave the foreign file alone as well.
  request.Close();
  QCOMPARE(readAll(foreign), QByteArray("theirs"));
}

void TestDownload::upload() {
  const QString local = m_dl->path() + QStringLiteral("/doc.bin");
  const QByteArray content = randomBytes(20000, 9);
  QVERIFY(writeAll(local, content));
  QByteArray url = odd("/upload").toLatin1();
  QByteArray name("report.doz");
  QByteArray localName = local.toLatin1();
  VWebRequest request;
  {
    // Capturing only keeps UploadFile's printing out of the test log.
    StdoutCapture capture;
    QVERIFY(request.UploadFile(url.data(), name.data(), localName.data()));
  }
  request.Close();

  // The scripted server stores the whole POST, head and body, as received.
  const QByteArray got = readAll(m_uploads.filePath(QStringLiteral("upload.bin")));
  // The first blank line separates the request head from the multipart body.
  const int split = got.indexOf("\r\n\r\n");
  QVERIFY(split > 0);
  const QByteArray head = got.left(split);
  const QByteArray body = got.mid(split + 4);
  const int b = head.indexOf("boundary=");
  QVERIFY(b > 0);
  // The boundary runs from after "boundary=" (9 characters) to the end of that header line.
  const QByteArray boundary = head.mid(b + 9, head.indexOf("\r\n", b) - b - 9);
  // The boundary must be 21 dashes followed by one or more digits.
  QVERIFY2(QRegularExpression(QStringLiteral("^-{21}\\d+$"))
               .match(QString::fromLatin1(boundary))
               .hasMatch(),
           boundary);
  // The head is compared exactly, ending with the Content-Length, which must equal the size of the
  // body that actually arrived.
  QCOMPARE(head,
           "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_oddPort) +
               "\r\nUser-Agent: Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:34.0) Gecko/20100101 "
               "Firefox/34.0\r\n"
               "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
               "Accept-Language: zh-cn,zh;q=0.8,en-us;q=0.5,en;q=0.3\r\n"
               "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n"
               "Cache-Conrol: max-age=0\r\n"
               "Content-Type: multipart/form-data; boundary=" +
               boundary + "\r\nContent-Length: " + QByteArray::number(body.size()));
  // The single part carries the remote name given to UploadFile, not the local file's name.
  const QByteArray part = "--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"FileData\"; "
                          "filename=\"report.doz\"\r\nContent-Type: application/doz-office.doz"
                          "\r\n\r\n";
  // The body is the part header, the file bytes, CRLF and the closing boundary with its trailing
  // "--".
  QCOMPARE(body, part + content + "\r\n--" + boundary + "--\r\n");
}

void TestDownload::updateFlow() {
  // Package 2 and 3 both carry this machine's tag: the first one wins.
  QVERIFY(publishManifest(manifest("1.0.3",
                                   "[Package_1]\nflag=neokylin+amd64\nfilename=a.rpm\n"
                                   "[Package_2]\nflag=uos+amd64\nfilename=b_amd64.deb\n"
                                   "[Package_3]\nflag=uos+amd64\nfilename=c_amd64.deb\n")));
  StdoutCapture capture;
  // The check reads the manifest, sets CustomOSFlag from the machine and PackageCount from the
  // manifest.
  QVERIFY(checkUpate(base()));
  QCOMPARE(CustomOSFlag, QStringLiteral("uos+amd64"));
  QCOMPARE(PackageCount, 3);
  const QString path = getUpdatePackage(base());
  // The package is saved in the download folder under the name the chosen section gives.
  QCOMPARE(path, DownloadFolder + QStringLiteral("b_amd64.deb"));
  QCOMPARE(readAll(path), m_pkgB);
  // The installed version was asked of dpkg for the plug-in's package name.
  QVERIFY(m_fakes.calls().contains(QStringLiteral("dpkg -s itessadocchina")));
}

void TestDownload::noUpdateWhenCurrentOrManifestMissing() {
  QVERIFY(publishManifest(manifest("1.0.2", "")));
  QString printed;
  {
    StdoutCapture capture;
    QVERIFY(!checkUpate(base()));  // 1.0.2 installed, 1.0.2 offered
    printed = capture.text();
  }
  // The manifest was read even though nothing newer was offered, so PackageCount took its value 3.
  QCOMPARE(PackageCount, 3);

  // Reset so the next check shows whether it touched the count.
  PackageCount = 12;
  {
    StdoutCapture capture;
    QVERIFY(!checkUpate(base() + QStringLiteral("nowhere/")));
    printed = capture.text();
  }
  QVERIFY2(
      printed.contains(QStringLiteral("[DOVIradez::VLOpenWebFile] Eror: webRequest.open fail!")),
      qPrintable(printed));
  QCOMPARE(PackageCount, 12);  // a failed download leaves it alone

  // The offered version installed under the reverse-domain name is current.
  QVERIFY(m_fakes.set("dpkg", {}));
  QVERIFY(m_fakes.set("dpkg-com.velmora.zudodidovivazu",
                      "Package: com.velmora.zudodidovivazu\nStatus: install ok installed\n"
                      "Version: 1.0.2\n"));
  bool newer = true;
  {
    StdoutCapture capture;
    newer = checkUpate(base());
  }
  QVERIFY(!newer);
}

void TestDownload::neoKylinAsksRpm() {
  QVERIFY(m_fakes.setMachine("Linux version 3.10.0-693.ns7.x86_64\n",
                             "Linux nk 3.10.0 #1 SMP x86_64 GNU/Linux\n",
                             "NeoKylin Linux Desktop release 7.0\n"));
  QVERIFY(m_fakes.set("rpm",
                      "Name        : itessadocchina\nVersion     : 1.0.3\n"
                      "Release     : 1\n"));
  QVERIFY(
      publishManifest(manifest("1.0.3.2", "[Package_1]\nflag=neokylin+amd64\nfilename=a.rpm\n")));
  StdoutCapture capture;
  QVERIFY(checkUpate(base()));  // 1.0.3.1 installed
  QVERIFY(m_fakes.calls().contains(QStringLiteral("rpm -qi itessadocchina")));
  // This machine description sends the check to rpm; dpkg must not run at all.
  QVERIFY(!m_fakes.calls().contains(QStringLiteral("dpkg")));
  QCOMPARE(readAll(getUpdatePackage(base())), m_pkgA);
}

void TestDownload::packageChoice_data() {
  QTest::addColumn<QByteArray>("section");  // the uos+amd64 package section
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QString>("message");

  const QByteArray good = "flag=uos+amd64\nfilename=b_amd64.deb\n";
  // Seed 2 and 300000 bytes rebuild m_pkgB exactly, so this digest matches the served b_amd64.deb.
  QTest::newRow("checksum matches")
      << good + "sha256=" + sha256Hex(randomBytes(300000, 2)).toLatin1() << true << "";
  QTest::newRow("checksum in capitals")
      << good + "sha256=" + sha256Hex(randomBytes(300000, 2)).toUpper().toLatin1() << true << "";
  QTest::newRow("checksum differs")
      << good + "sha256=" + sha256Hex("other").toLatin1() << false << "sha256 mismatch";
  QTest::newRow("not on the server")
      << QByteArray("flag=uos+amd64\nfilename=missing.deb\n") << false << "Return No 200";
  // The flag names arm64, which does not match this machine's amd64 tag, so no section applies.
  QTest::newRow("no package for this machine")
      << QByteArray("flag=uos+arm64\nfilename=b_amd64.deb\n") << false << "no package for platform";
  // Names with a path part, "..", or nothing at all are refused before any request, so no file can
  // land outside the folder.
  QTest::newRow("parent path") << QByteArray("flag=uos+amd64\nfilename=../x\n") << false
                               << "not a plain file name";
  QTest::newRow("absolute path") << QByteArray("flag=uos+amd64\nfilename=/etc/x\n") << false
                                 << "not a plain file name";
  QTest::newRow("dot dot") << QByteArray("flag=uos+amd64\nfilename=..\n") << false
                           << "not a plain file name";
  QTest::newRow("empty name") << QByteArray("flag=uos+amd64\nfilename=\n") << false
                              << "not a plain file name";
}

void TestDownload::packageChoice() {
  QFETCH(QByteArray, section);
  QFETCH(bool, ok);
  QFETCH(QString, message);
  // Package_1 carries a flag this machine never has, so the row's section in Package_2 is always
  // the candidate.
  QVERIFY(publishManifest(manifest("2.0",
                                   "[Package_1]\nflag=kylin+amd64\nfilename=a.rpm\n"
                                   "[Package_2]\n" +
                                       section)));
  QString printed;
  QString path;
  {
    StdoutCapture capture;
    QVERIFY(checkUpate(base()));
    path = getUpdatePackage(base());
    printed = capture.text();
  }
  if (ok) {
    QCOMPARE(readAll(path), m_pkgB);
  } else {
    QCOMPARE(path, QString());
    QVERIFY2(printed.contains(message), qPrintable(printed));
  }
  // Nothing but the manifest and a verified package may be left, and nothing
  // lands beside the download folder.
  const QStringList left = QDir(DownloadFolder).entryList(QDir::Files, QDir::Name);
  // Update.ini stays in the download folder; a package that failed any check is removed.
  QCOMPARE(left, ok ? QStringList({QStringLiteral("Update.ini"), QStringLiteral("b_amd64.deb")})
                    : QStringList({QStringLiteral("Update.ini")}));
  // The parent holds only dl, so a "../x" name wrote nothing beside it.
  QCOMPARE(QDir(m_dl->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
           QStringList({QStringLiteral("dl")}));
}

void TestDownload::plantedLinksInDownloadFolder() {
  QVERIFY(publishManifest(manifest("2.0", "[Package_1]\nflag=uos+amd64\nfilename=b_amd64.deb\n")));
  const QString victim = m_dl->filePath(QStringLiteral("victim"));
  QVERIFY(writeAll(victim, "precious"));
  QString printed;

  // A link where the package goes: the manifest arrives, the package does not.
  QVERIFY(QFile::link(victim, DownloadFolder + QStringLiteral("b_amd64.deb")));
  {
    StdoutCapture capture;
    QVERIFY(checkUpate(base()));
    QCOMPARE(getUpdatePackage(base()), QString());
    printed = capture.text();
  }
  QVERIFY2(printed.contains(QStringLiteral("symbolic link")), qPrintable(printed));
  QCOMPARE(readAll(victim), QByteArray("precious"));

  // A link where the manifest goes: no check, and the victim is untouched.
  QVERIFY(QFile::remove(DownloadFolder + QStringLiteral("Update.ini")));
  // With the manifest's place linked, the check itself fails and nothing is written through the
  // link.
  QVERIFY(QFile::link(victim, DownloadFolder + QStringLiteral("Update.ini")));
  {
    StdoutCapture capture;
    QVERIFY(!checkUpate(base()));
    QCOMPARE(getUpdatePackage(base()), QString());
  }
  QCOMPARE(readAll(victim), QByteArray("precious"));
}

void TestDownload::sectionSearch() {
  StdoutCapture capture;
  // An absurd count costs nothing: only the sections the file has are read.
  QVERIFY(
      publishManifest("[UpdateInfo]\nVer=2.0\nPackageCount=2000000000\n"
                      "[Package_1]\nflag=kylin+amd64\nfilename=a.rpm\n"
                      "[Package_07]\nflag=uos+amd64\nfilename=a.rpm\n"
                      "[Package_1999999999]\nflag=uos+amd64\nfilename=c_amd64.deb\n"
                      "[Package_2000000001]\nflag=uos+amd64\nfilename=b_amd64.deb\n"));
  QVERIFY(checkUpate(base()));
  QCOMPARE(PackageCount, 2000000000);
  QCOMPARE(readAll(getUpdatePackage(base())), m_pkgC);

  // The only section has another machine's flag: the check succeeds, but no package is found.
  QVERIFY(
      publishManifest("[UpdateInfo]\nVer=2.0\nPackageCount=2000000000\n"
                      "[Package_1]\nflag=kylin+amd64\nfilename=a.rpm\n"));
  QVERIFY(checkUpate(base()));
  QCOMPARE(getUpdatePackage(base()), QString());

  // A machine without a tag takes the first section whose flag is empty or
  // missing: here section 2, which has no flag line.
  QVERIFY(m_fakes.setMachine("Linux version 6.1.0\n", "Linux h 6.1.0 #1 SMP aarch64 GNU/Linux\n",
                             "Debian GNU/Linux 12\n"));
  QVERIFY(publishManifest(manifest("2.0",
                                   "[Package_1]\nflag=uos+arm64\nfilename=a.rpm\n"
                                   "[Package_2]\nfilename=c_amd64.deb\n"
                                   "[Package_3]\nflag=\nfilename=b_amd64.deb\n")));
  // With no tag, Package_1's flag does not match and Package_2, lacking a flag line, wins before
  // Package_3's empty flag.
  QVERIFY(checkUpate(base()));
  QCOMPARE(CustomOSFlag, QString());
  QCOMPARE(readAll(getUpdatePackage(base())), m_pkgC);
}

void TestDownload::utf8PackageName() {
  // The manifest names the package in UTF-8, and the server has it under
  // those bytes: the path handed on names the file that was written.
  const QByteArray name = "\xe6\x8f\x92\xe4\xbb\xb6_1.0.3_amd64.deb";  // 插件_...
  // Served by the scripted server from its files/ folder, which holds the raw UTF-8 bytes of the
  // name.
  const QDir site(m_uploads.filePath(QStringLiteral("files/UpdatePackages")));
  QVERIFY(site.mkpath(QStringLiteral(".")));
  QVERIFY(writeAll(site.filePath(QStringLiteral("Update.ini")),
                   "[UpdateInfo]\nVer=1.0.3\nPackageCount=1\n[Package_1]\nflag=uos+amd64\n"
                   "filename=" +
                       name + "\n"));
  // Encoding the folder and appending the raw bytes names the file with exactly the bytes the
  // manifest gives.
  QVERIFY(writeAll(QFile::decodeName(QFile::encodeName(site.path()) + '/' + name), m_pkgC));
  const QString base = odd("/files/");
  bool newer = false;
  QString path;
  {
    StdoutCapture capture;
    newer = checkUpate(base);
    path = getUpdatePackage(base);
  }
  QVERIFY(newer);
  // The returned path, decoded as UTF-8, names the file that holds the package.
  QCOMPARE(path, DownloadFolder + QStringLiteral("插件_1.0.3_amd64.deb"));
  QCOMPARE(readAll(path), m_pkgC);
}

void TestDownload::limits_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<qlonglong>("maxBytes");
  QTest::addColumn<int>("deadlineMs");
  QTest::addColumn<QString>("message");
  QTest::newRow("endless chunked body")
      << "/endless" << 1048576LL << 60000 << "body larger than the limit of 1048576 bytes";
  // A 1.5 s deadline ends a body that keeps arriving too slowly.
  QTest::newRow("dripping body") << "/drip" << 1048576LL << 1500
                                 << "download not complete by its deadline";
  QTest::newRow("announced above the cap")
      << "/announced-huge" << 1048576LL << 60000
      << "Content-Length 1000000000000 above the limit of 1048576 bytes";
  QTest::newRow("more than announced")
      << "/overlong" << 1048576LL << 60000 << "body longer than its announced length";
  // The /big body is 200000 bytes: a cap of exactly 200000 accepts it, while 199999 refuses it
  // from the announced length before the body is read.
  QTest::newRow("exactly the cap") << "/big" << 200000LL << 60000 << "";
  QTest::newRow("one byte under the body")
      << "/big" << 199999LL << 60000 << "Content-Length 200000 above the limit";
}

void TestDownload::limits() {
  QFETCH(QString, path);
  QFETCH(qlonglong, maxBytes);
  QFETCH(int, deadlineMs);
  QFETCH(QString, message);
  VWebRequest request;
  // Limits must be set before Open to apply to that request.
  request.SetLimits(maxBytes, deadlineMs);
  QString printed;
  const bool ok = fetch(odd(path.toLatin1().constData()), m_dl->path(), QStringLiteral("f"), false,
                        &printed, &request);
  // An empty message marks the only row expected to succeed.
  QCOMPARE(ok, message.isEmpty());
  if (ok) {
    QCOMPARE(readAll(m_dl->filePath(QStringLiteral("f"))), patternBytes(200000));
    return;
  }
  // The reason must be both in ErrorText and in the printed output.
  QVERIFY2(QString::fromLatin1(request.ErrorText()).contains(message), request.ErrorText());
  QVERIFY2(printed.contains(message), qPrintable(printed));
  // Whatever arrived before the failure is gone.
  QVERIFY(QDir(m_dl->path()).entryList(QDir::Files).isEmpty());
}

void TestDownload::manifestCap() {
  // A manifest above 64 KiB is refused before it is stored.
  QByteArray big = manifest("9.0", "[Package_1]\nflag=uos+amd64\nfilename=b_amd64.deb\n");
  // A comment line of kMaxManifestBytes characters on top of the header makes the file exceed the
  // cap however short the rest is.
  big += "; " + QByteArray(kMaxManifestBytes, 'x') + "\n";
  QVERIFY(publishManifest(big));
  QString printed;
  {
    StdoutCapture capture;
    QVERIFY(!checkUpate(base()));
    printed = capture.text();
  }
  QVERIFY2(printed.contains(QStringLiteral("above the limit of 65536 bytes")), qPrintable(printed));
  // A refused manifest is not stored in the download folder.
  QVERIFY(QDir(DownloadFolder).entryList(QDir::Files).isEmpty());
}

void TestDownload::signedUpdates_data() {
  QTest::addColumn<QString>("trusted");   // keys in the policy: "vendor", "other", both or none
  QTest::addColumn<QString>("signer");    // key that signs both files
  QTest::addColumn<QString>("mischief");  // what happens on the server after signing
  QTest::addColumn<QString>("refusal");   // empty: the package arrives
  QTest::addColumn<QStringList>("left");  // files in the download folder afterwards

  const QStringList none;
  const QStringList manifestOnly = {QStringLiteral("Update.ini")};
  const QStringList both = {QStringLiteral("Update.ini"), QStringLiteral("b_amd64.deb")};
  // Rows name a mischief done on the server after signing, and the refusal text expected in
  // offer.refusal; an empty refusal means the package must arrive.
  QTest::newRow("signed by the vendor") << "vendor"
                                        << "vendor"
                                        << ""
                                        << "" << both;
  QTest::newRow("legacy signatures") << "vendor"
                                     << "vendor"
                                     << "legacy"
                                     << "" << both;
  QTest::newRow("second of two keys") << "other vendor"
                                      << "vendor"
                                      << ""
                                      << "" << both;
  // With no key configured and no signing, unsigned files are accepted.
  QTest::newRow("no key configured") << ""
                                     << ""
                                     << "unsigned"
                                     << "" << both;
  // A refused manifest leaves nothing; a refused package leaves the verified manifest.
  QTest::newRow("tampered manifest") << "vendor"
                                     << "vendor"
                                     << "manifest"
                                     << "Update.ini: signature does not match the file" << none;
  QTest::newRow("tampered package")
      << "vendor"
      << "vendor"
      << "package"
      << "b_amd64.deb: signature does not match the file" << manifestOnly;
  QTest::newRow("signed by another key") << "vendor"
                                         << "other"
                                         << ""
                                         << "which is not trusted" << none;
  QTest::newRow("package signed by another key") << "vendor"
                                                 << "vendor"
                                                 << "package by other"
                                                 << "b_amd64.deb is signed by key" << manifestOnly;
  QTest::newRow("manifest signature missing") << "vendor"
                                              << "vendor"
                                              << "no manifest signature"
                                              << "no signature Update.ini.minisig" << none;
  QTest::newRow("package signature missing") << "vendor"
                                             << "vendor"
                                             << "no package signature"
                                             << "no signature b_amd64.deb.minisig" << manifestOnly;
  QTest::newRow("malformed package signature")
      << "vendor"
      << "vendor"
      << "garbled"
      << "malformed signature b_amd64.deb.minisig" << manifestOnly;
}

void TestDownload::signedUpdates() {
  QFETCH(QString, trusted);
  QFETCH(QString, signer);
  QFETCH(QString, mischief);
  QFETCH(QString, refusal);
  QFETCH(QStringList, left);

  const QString site = m_web.filePath(QStringLiteral("UpdatePackages/"));
  const QString ini = site + QStringLiteral("Update.ini");
  const QString pkg = site + QStringLiteral("b_amd64.deb");
  // Rows share the server folder, so the files are republished for each row.
  QVERIFY(publishManifest(manifest("2.0", "[Package_1]\nflag=uos+amd64\nfilename=b_amd64.deb\n")));
  QVERIFY(writeAll(pkg, m_pkgB));
  // Signatures from earlier rows are removed so each row starts unsigned.
  for (const QString &f : {ini, pkg}) QFile::remove(f + QStringLiteral(".minisig"));
  const bool legacy = mischief == QLatin1String("legacy");
  if (!signer.isEmpty()) {
    // Both files are signed by the row's signer, in legacy form when the mischief asks for it.
    QVERIFY(m_minisign.sign(signer, ini, QString(), legacy));
    QVERIFY(m_minisign.sign(signer, pkg, QString(), legacy));
  }
  if (mischief == QLatin1String("manifest")) {
    QVERIFY(
        publishManifest(manifest("2.1", "[Package_1]\nflag=uos+amd64\nfilename=b_amd64.deb\n")));
  } else if (mischief == QLatin1String("package")) {
    QByteArray changed = m_pkgB;
    // Flipping one bit at offset 1000 makes the package differ from its signature.
    changed[1000] = static_cast<char>(changed[1000] ^ 0x20);
    QVERIFY(writeAll(pkg, changed));
  } else if (mischief == QLatin1String("package by other")) {
    // Re-signing with "other" replaces the package signature made by the trusted key.
    QVERIFY(m_minisign.sign(QStringLiteral("other"), pkg));
  } else if (mischief == QLatin1String("no manifest signature")) {
    QVERIFY(QFile::remove(ini + QStringLiteral(".minisig")));
  } else if (mischief == QLatin1String("no package signature")) {
    QVERIFY(QFile::remove(pkg + QStringLiteral(".minisig")));
  } else if (mischief == QLatin1String("garbled")) {
    QVERIFY(writeAll(pkg + QStringLiteral(".minisig"), "untrusted comment: x\nnot base64\n"));
  }
  // Each named key's public line is parsed into the policy; init() cleared the list, so "" leaves
  // no trusted key.
  for (const QString &name : trusted.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const QByteArray line = m_minisign.publicKey(name);
    VMinisignKey key;
    std::string why;
    QVERIFY(minisignParsePublicKey(line.constData(), static_cast<size_t>(line.size()), &key, &why));
    UpdateSettings.trustedKeys.push_back(key);
  }

  UpdateOffer offer;
  QString path;
  QString printed;
  bool newer = false;
  {
    StdoutCapture capture;
    // The offer records the host, versions, key and any refusal; the package is fetched only when
    // the check reports something newer.
    newer = checkUpate(base(), &offer);
    if (newer) path = getUpdatePackage(base(), &offer);
    printed = capture.text();
  }
  // Host and installed version are filled on success and on refusal alike.
  QCOMPARE(offer.host, QStringLiteral("127.0.0.1"));
  QCOMPARE(offer.installed, QStringLiteral("1.0.2"));
  if (refusal.isEmpty()) {
    QVERIFY2(newer && offer.refusal.isEmpty(), qPrintable(printed));
    QCOMPARE(readAll(path), m_pkgB);
    QCOMPARE(offer.offered, QStringLiteral("2.0"));
    // signedByTrustedKey is true exactly when some key was trusted.
    QCOMPARE(offer.signedByTrustedKey, !trusted.isEmpty());
    if (!trusted.isEmpty()) {
      QVERIFY(!offer.keyId.isEmpty());
      QVERIFY2(printed.contains(QStringLiteral("signature by trusted key ") + offer.keyId),
               qPrintable(printed));
    }
  } else {
    QVERIFY(path.isEmpty());
    QVERIFY2(offer.refusal.contains(refusal), qPrintable(offer.refusal + "\n" + printed));
  }
  // The download folder's files are listed by name and compared with the row's expectation.
  QCOMPARE(QDir(DownloadFolder).entryList(QDir::Files, QDir::Name), left);
}

void TestDownload::hostsAllowed() {
  QVERIFY(publishManifest(manifest("2.0", "[Package_1]\nflag=uos+amd64\nfilename=b_amd64.deb\n")));
  UpdateSettings.allowedHosts = QStringList{QStringLiteral("updates.example.com")};
  UpdateOffer offer;
  {
    StdoutCapture capture;
    QVERIFY(!checkUpate(base(), &offer));
  }
  QVERIFY2(offer.refusal.contains(QStringLiteral("\"127.0.0.1\" is not in [updater] update_hosts")),
           qPrintable(offer.refusal));
  // Refused before any request: not even the platform commands ran.
  QCOMPARE(m_fakes.calls(), QString());
  QVERIFY(QDir(DownloadFolder).entryList(QDir::Files).isEmpty());

  // Listed (in other capitals): the check goes ahead.
  UpdateSettings.allowedHosts =
      QStringList{QStringLiteral("other.example"), QStringLiteral("127.0.0.1")};
  {
    StdoutCapture capture;
    QVERIFY(checkUpate(base(), &offer));
  }
  QVERIFY(offer.refusal.isEmpty());
}

// The tests need an event loop but no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
