// HTTPS downloads against a local TLS server (Python's ssl) whose
// certificate comes from a throw-away CA made by the openssl program. The
// client trusts it through SSL_CERT_FILE, the standard variable OpenSSL's
// default trust store honours.
#include <QDir>
#include <QtTest>

#include "VWebRequest.h"
#include "updtest.h"
#include "vlbase.h"

namespace {

const QString kPython = QStringLiteral(VL_PYTHON);
const QString kSourceDir = QStringLiteral(VL_SOURCE_DIR);

bool openssl(const QStringList &args) {
  QProcess proc;
  proc.setProcessChannelMode(QProcess::ForwardedChannels);
  proc.start(QStringLiteral("openssl"), args);
  proc.closeWriteChannel();
  return proc.waitForFinished(60000) && proc.exitStatus() == QProcess::NormalExit &&
         proc.exitCode() == 0;
}

}  // namespace

class TestTls : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void downloads_data();
  void downloads();
  void updateOverHttps();

 private:
  QString file(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
  // A CA named `ca` (ca.key, ca.crt).
  bool makeCa(const QString &ca);
  // A server certificate signed by ca.crt for the subjectAltName given.
  bool makeServerCert(const QString &ca, const QString &san);

  QTemporaryDir m_dir;
  QProcess m_server;   // on 127.0.0.1
  QProcess m_server6;  // on ::1, where the machine has it
  int m_port = 0;
  int m_port6 = 0;  // 0: no IPv6 loopback
  QByteArray m_body;
};

bool TestTls::makeCa(const QString &ca) {
  return openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                  QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                  QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + ca,
                  QStringLiteral("-keyout"), m_dir.filePath(ca + QStringLiteral(".key")),
                  QStringLiteral("-out"), m_dir.filePath(ca + QStringLiteral(".crt"))});
}

bool TestTls::makeServerCert(const QString &ca, const QString &san) {
  const QString ext = m_dir.filePath(QStringLiteral("ext.cnf"));
  if (!writeAll(ext, "subjectAltName=" + san.toLatin1() + "\n")) return false;
  return openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                  QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=server"),
                  QStringLiteral("-keyout"), file("server.key"), QStringLiteral("-out"),
                  file("server.csr")}) &&
         openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                  file("server.csr"), QStringLiteral("-CA"),
                  m_dir.filePath(ca + QStringLiteral(".crt")), QStringLiteral("-CAkey"),
                  m_dir.filePath(ca + QStringLiteral(".key")), QStringLiteral("-CAcreateserial"),
                  QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext,
                  QStringLiteral("-out"), file("server.crt")});
}

void TestTls::initTestCase() {
  QVERIFY(m_dir.isValid());
  QVERIFY2(makeCa(QStringLiteral("trusted-ca")) && makeCa(QStringLiteral("unknown-ca")),
           "openssl could not make the CAs");
  // Valid for the name "localhost" and the address ::1 only: 127.0.0.1 is
  // the wrong host.
  QVERIFY(makeServerCert(QStringLiteral("trusted-ca"), QStringLiteral("DNS:localhost,IP:::1")));
  QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("root/UpdatePackages")));
  m_body = patternBytes(300000);
  QVERIFY(writeAll(file("root/UpdatePackages/p.deb"), m_body));
  const QStringList args = {kSourceDir + QStringLiteral("/tests/updater/tls_server.py"),
                            file("server.crt"), file("server.key"), file("root")};
  m_port = startServer(m_server, kPython, args);
  QVERIFY2(m_port > 0, "TLS server did not start");
  m_port6 = startServer(m_server6, kPython, args + QStringList{QStringLiteral("::1")});
}

void TestTls::cleanupTestCase() {
  stopServer(m_server);
  stopServer(m_server6);
  qunsetenv("SSL_CERT_FILE");
}

void TestTls::downloads_data() {
  QTest::addColumn<QString>("ca");    // the trust store
  QTest::addColumn<QString>("host");  // how the URL names the server
  QTest::addColumn<QString>("error");
  QTest::addColumn<QByteArray>("sni");  // what the server saw by SNI ("None": nothing)
  QTest::newRow("trusted CA") << "trusted-ca"
                              << "localhost"
                              << "" << QByteArray("localhost\n");
  QTest::newRow("unknown CA") << "unknown-ca"
                              << "localhost"
                              << "TLS: certificate verify failed: unable to get local issuer "
                                 "certificate"
                              << QByteArray();
  QTest::newRow("wrong host name")
      << "trusted-ca"
      << "127.0.0.1"
      << "TLS: certificate verify failed: IP address mismatch" << QByteArray();
  // Matched against the certificate's IP entry without the URL's brackets;
  // an address never goes by SNI.
  QTest::newRow("IPv6 address") << "trusted-ca"
                                << "[::1]"
                                << "" << QByteArray("None\n");
}

void TestTls::downloads() {
  QFETCH(QString, ca);
  QFETCH(QString, host);
  QFETCH(QString, error);
  QFETCH(QByteArray, sni);
  const int port = host.startsWith(QLatin1Char('[')) ? m_port6 : m_port;
  if (port <= 0) QSKIP("no IPv6 loopback on this machine");
  qputenv("SSL_CERT_FILE", QFile::encodeName(m_dir.filePath(ca + QStringLiteral(".crt"))));
  QTemporaryDir dl;
  QByteArray url =
      QStringLiteral("https://%1:%2/UpdatePackages/p.deb").arg(host).arg(port).toLatin1();
  QByteArray dir = (dl.path() + QLatin1Char('/')).toLatin1();
  QByteArray name("p.deb");
  QFile::remove(file("sni.log"));
  VWebRequest request;
  bool ok = false;
  QString printed;
  {
    StdoutCapture capture;
    ok = request.Open(url.data(), dir.data(), name.data(), false);
    printed = capture.text();
  }
  QCOMPARE(ok, error.isEmpty());
  if (ok) {
    QCOMPARE(readAll(dl.filePath(QStringLiteral("p.deb"))), m_body);
    QCOMPARE(readAll(file("sni.log")), sni);
  } else {
    QCOMPARE(QString::fromLatin1(request.ErrorText()), error);
    QVERIFY(request.TlsFailed());
    QVERIFY2(printed.contains(error), qPrintable(printed));  // printed as well
    QVERIFY(QDir(dl.path()).entryList(QDir::Files).isEmpty());
  }
}

void TestTls::updateOverHttps() {
  // The update check over HTTPS: a certificate that cannot be trusted is a
  // refusal the user is told about, not a silent "no update".
  qputenv("SSL_CERT_FILE", QFile::encodeName(file("unknown-ca.crt")));
  QTemporaryDir dl;
  DownloadFolder = dl.path() + QLatin1Char('/');
  UpdateOffer offer;
  {
    StdoutCapture capture;
    QVERIFY(!checkUpate(QStringLiteral("https://localhost:%1/").arg(m_port), &offer));
  }
  QVERIFY2(offer.refusal.startsWith(QStringLiteral("cannot trust the update server: TLS: "
                                                   "certificate verify failed")),
           qPrintable(offer.refusal));
  DownloadFolder = QStringLiteral("/tmp/");
}

QTEST_GUILESS_MAIN(TestTls)
#include "tst_tls.moc"
