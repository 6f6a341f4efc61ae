// Platform tag, installed version and version comparison. The real commands
// run through the shell against fake `cat`, `uname`, `dpkg` and `rpm`
// programs placed first on PATH, which print canned machine texts and log
// how they were called.
#include <QtTest>

#include "updtest.h"
#include "vlbase.h"

// Test fixture whose slots call the platform functions while `m_fakes` stands in for `cat`,
// `uname`, `dpkg` and `rpm`, so every expected result and logged command line comes from canned
// texts set per row.
class TestPlatform : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before any test and puts the fakes first on PATH; if writing or marking them
  // executable fails, QVERIFY stops the whole case, since every later row would otherwise reach
  // the real programs.
  void initTestCase();
  // QtTest calls this before every test function and every data row; it deletes all canned
  // outputs, including both `dpkg-NAME` files, and the call log, so each row's `calls()` holds
  // only its own commands.
  void init();

  // Each row gives the three texts printed for `cat /proc/version`, `uname -a` and `cat
  // /etc/issue`, plus the expected tag; the rows show the distribution word and the architecture
  // together decide it, e.g. x86_64 becomes amd64, aarch64 becomes arm64, mips64 becomes mips64el.
  void platformTag_data();
  void platformTag();
  void commandOutputKeepsLongLines();
  void ctrlVersion_data();
  void ctrlVersion();
  void ctrlVersionUnderReverseDomainName();
  void checkVersion_data();
  void checkVersion();
  void plainFileName_data();
  void plainFileName();

 private:
  // Owns the temporary folder of fakes; its destructor puts the saved PATH back.
  FakeCommands m_fakes;
};

void TestPlatform::initTestCase() {
  QVERIFY(m_fakes.install());
}

void TestPlatform::init() {
  m_fakes.reset();
}

void TestPlatform::platformTag_data() {
  QTest::addColumn<QString>("procVersion");
  QTest::addColumn<QString>("uname");
  QTest::addColumn<QString>("issue");
  QTest::addColumn<QString>("tag");

  const QString x86 = QStringLiteral(
      "Linux host 5.4.18-35-generic #21-KYLINOS SMP Tue Jul 20 x86_64 x86_64 x86_64 GNU/Linux\n");
  const QString x86Plain =
      QStringLiteral("Linux host 4.19.0-desktop-amd64 #1 SMP x86_64 GNU/Linux\n");
  const QString arm = QStringLiteral("Linux host 4.19.90-23.8.v2101 #1 SMP aarch64 GNU/Linux\n");
  // A kernel line naming no distribution, so in rows using it the issue text decides alone.
  const QString gccVersion = QStringLiteral("Linux version 5.4.18 (gcc version 9.3.0)\n");

  QTest::newRow("x86 NeoKylin") << QStringLiteral("Linux version 3.10.0-693.ns7.x86_64\n")
                                << QStringLiteral("Linux nk 3.10.0 #1 SMP x86_64 GNU/Linux\n")
                                << QStringLiteral("NeoKylin Linux Desktop release 7.0\n")
                                << "neokylin+amd64";
  QTest::newRow("x86 Kylin") << gccVersion << x86 << QStringLiteral("Kylin V10 SP1 \\n \\l\n")
                             << "kylin+amd64";
  // Here "uos" appears only in the kernel line and "Kylin" in the issue; on x86 kylin wins, while
  // the arm64 row of the same kind yields uos.
  QTest::newRow("x86 kylin and uos: kylin first")
      << QStringLiteral("Linux version 4.19.0 (uos-build) (gcc 8.3.0)\n") << x86Plain
      << QStringLiteral("Kylin 4.0.2\n") << "kylin+amd64";
  QTest::newRow("x86 uos") << gccVersion << x86Plain << QStringLiteral("UnionTech OS (UOS) 20\n")
                           << "uos+amd64";
  // CDOS gives the tag "zkfd" on x86 only; the arm64 CDOS row expects an empty tag.
  QTest::newRow("x86 cdos") << gccVersion << x86Plain << QStringLiteral("CDOS 4.0\n")
                            << "zkfd+amd64";
  QTest::newRow("arm64 kylin and uos: uos first")
      << QStringLiteral("Linux version 4.19.90 (uos-build)\n") << arm
      << QStringLiteral("Kylin V10\n") << "uos+arm64";
  QTest::newRow("arm64 NeoKylin") << gccVersion << arm << QStringLiteral("NeoKylin 7.0\n")
                                  << "neokylin+arm64";
  QTest::newRow("arm64 Kylin") << gccVersion << arm << QStringLiteral("Kylin V10\n")
                               << "kylin+arm64";
  QTest::newRow("aarch64 with neither") << gccVersion << arm << QStringLiteral("Debian 12\n") << "";
  QTest::newRow("mips64 uos") << gccVersion
                              << QStringLiteral("Linux h 4.19.0 #1 SMP mips64 GNU/Linux\n")
                              << QStringLiteral("UOS 20\n") << "uos+mips64el";
  QTest::newRow("mips64 NeoKylin")
      << gccVersion << QStringLiteral("Linux h 3.10.0 #1 SMP mips64 GNU/Linux\n")
      << QStringLiteral("NeoKylin 7.0\n") << "neokylin+mips64el";
  QTest::newRow("mips64 Kylin") << gccVersion
                                << QStringLiteral("Linux h 4.19.0 #1 SMP mips64 GNU/Linux\n")
                                << QStringLiteral("Kylin V10\n") << "kylin+mips64el";
  QTest::newRow("x86 uos and cdos: uos first")
      << gccVersion << x86Plain << QStringLiteral("UOS 20 (cdos build)\n") << "uos+amd64";
  QTest::newRow("arm64 cdos has no tag") << gccVersion << arm << QStringLiteral("CDOS 4.0\n") << "";
  // On loongarch64 and sw64, NeoKylin yields "kylin", not "neokylin" as it does on x86, arm64 and
  // mips64.
  QTest::newRow("loongarch NeoKylin reads as kylin")
      << gccVersion << QStringLiteral("Linux h 4.19.190 #1 SMP loongarch64 GNU/Linux\n")
      << QStringLiteral("NeoKylin 7.0\n") << "kylin+loongarch64";
  QTest::newRow("loongarch uos") << gccVersion
                                 << QStringLiteral("Linux h 4.19.190 #1 SMP loongarch64\n")
                                 << QStringLiteral("UOS 20\n") << "uos+loongarch64";
  QTest::newRow("sw64 NeoKylin reads as kylin")
      << gccVersion << QStringLiteral("Linux h 4.19.0 #1 SMP sw_64 sw64 GNU/Linux\n")
      << QStringLiteral("NeoKylin 7.0\n") << "kylin+sw64";
  QTest::newRow("sw64 uos") << gccVersion << QStringLiteral("Linux h 4.19.0 #1 SMP sw64\n")
                            << QStringLiteral("UOS 20\n") << "uos+sw64";
}

void TestPlatform::platformTag() {
  QFETCH(QString, procVersion);
  QFETCH(QString, uname);
  QFETCH(QString, issue);
  QFETCH(QString, tag);
  QVERIFY(m_fakes.setMachine(procVersion.toLatin1(), uname.toLatin1(), issue.toLatin1()));

  // Preset to a non-empty value so that the check below proves `getOSAndCPUInfo` overwrites
  // `CustomOSFlag` with its result, including an empty one as in "aarch64 with neither".
  CustomOSFlag = QStringLiteral("kylin+amd64");
  QCOMPARE(getOSAndCPUInfo(), tag);
  QCOMPARE(CustomOSFlag, tag);
  // The three commands must run once each and in this order for every row, whatever the tag turns
  // out to be.
  QCOMPARE(m_fakes.calls(), QStringLiteral("cat /proc/version\nuname -a\ncat /etc/issue\n"));
}

void TestPlatform::commandOutputKeepsLongLines() {
  // Lines longer than one read arrive in pieces and must join up again.
  const QByteArray text = QByteArray(2500, 'k') + "\nsecond line\n";
  QVERIFY(m_fakes.set("uname", text));
  // The expected value is the full text, trailing newline and second line included, so nothing may
  // be trimmed or dropped after the 2500-byte line.
  QCOMPARE(getOsInfoEx(), QString::fromLatin1(text));
}

// The rows show that types 1 and 2 query dpkg, type 0 queries rpm, and any other type starts no
// command and returns an empty string.
void TestPlatform::ctrlVersion_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<QByteArray>("dpkgOut");
  QTest::addColumn<QByteArray>("rpmOut");
  QTest::addColumn<QString>("version");
  QTest::addColumn<QString>("calls");

  const QByteArray dpkgStatus =
      "Package: itessadocchina\nStatus: install ok installed\nPriority: optional\n"
      "Installed-Size: 10240\nArchitecture: amd64\nVersion: 1.2.3\n"
      "Depends: libc6 (>= 2.28)\nDescription: plug-in\n";
  const QByteArray rpmInfo =
      "Name        : itessadocchina\nVersion     : 3.1.0\nRelease     : 5\n"
      "Architecture: x86_64\nSummary     : plug-in\n";
  const QString dpkgCall = QStringLiteral("dpkg -s itessadocchina\n");
  // Nothing under the short name: the reverse-domain name is asked next.
  const QString dpkgCalls = dpkgCall + QStringLiteral("dpkg -s com.velmora.zudodidovivazu\n");
  const QString rpmCall = QStringLiteral("rpm -qi itessadocchina\n");

  QTest::newRow("dpkg installed (1)") << 1 << dpkgStatus << QByteArray() << "1.2.3" << dpkgCall;
  QTest::newRow("dpkg installed (2)") << 2 << dpkgStatus << QByteArray() << "1.2.3" << dpkgCall;
  // With no canned text the dpkg fake exits 1, so both package names are tried and the result
  // stays empty.
  QTest::newRow("dpkg not installed") << 1 << QByteArray() << QByteArray() << "" << dpkgCalls;
  // A Version line alone is not enough: the status is not "install ok installed", so the result is
  // empty and the second name is still asked.
  QTest::newRow("dpkg removed, configuration files left")
      << 1
      << QByteArray(
             "Package: itessadocchina\nStatus: deinstall ok config-files\n"
             "Version: 1.2.3\nConfig-Version: 1.2.3\n")
      << QByteArray() << "" << dpkgCalls;
  // The whole version after the colon: neither "3" nor the release's first
  // character may be lost.
  QTest::newRow("rpm version and release") << 0 << QByteArray() << rpmInfo << "3.1.0.5" << rpmCall;
  QTest::newRow("rpm tight colons")
      << 0 << QByteArray() << QByteArray("Version:10.2\nRelease:12.el7\n") << "10.2.12.el7"
      << rpmCall;
  QTest::newRow("rpm not installed") << 0 << QByteArray() << QByteArray() << "" << rpmCall;
  // An empty expected log proves that neither fake was started even though both have output.
  QTest::newRow("unknown type runs nothing") << 7 << dpkgStatus << rpmInfo << ""
                                             << "";
}

void TestPlatform::ctrlVersion() {
  QFETCH(int, type);
  QFETCH(QByteArray, dpkgOut);
  QFETCH(QByteArray, rpmOut);
  QFETCH(QString, version);
  QFETCH(QString, calls);
  QVERIFY(m_fakes.set("dpkg", dpkgOut));
  QVERIFY(m_fakes.set("rpm", rpmOut));

  QCOMPARE(getCtrlVersion(type), version);
  QCOMPARE(m_fakes.calls(), calls);
}

// Only the reverse-domain name has a canned reply; after `reset()` no `dpkg.out` remains, so the
// short name reads as "not installed" and the second query supplies "1.3.0".
void TestPlatform::ctrlVersionUnderReverseDomainName() {
  QVERIFY(m_fakes.set("dpkg-com.velmora.zudodidovivazu",
                      "Package: com.velmora.zudodidovivazu\nStatus: install ok installed\n"
                      "Version: 1.3.0\n"));
  QCOMPARE(getCtrlVersion(1), QStringLiteral("1.3.0"));
  QCOMPARE(m_fakes.calls(),
           QStringLiteral("dpkg -s itessadocchina\ndpkg -s com.velmora.zudodidovivazu\n"));
}

// `newer` is true only when the offered version is greater; the rows show parts compared as
// numbers from the left, a part that is not a number counting as 0 ("1.x" against "1.1" is 0 < 1),
// and extra trailing parts on one side ignored.
void TestPlatform::checkVersion_data() {
  QTest::addColumn<QString>("installed");
  QTest::addColumn<QString>("offered");
  QTest::addColumn<bool>("newer");

  QTest::newRow("last part decides") << "1.0.2"
                                     << "1.0.3" << true;
  QTest::newRow("second part decides") << "1.1.0"
                                       << "1.0.5" << false;
  QTest::newRow("first part decides") << "2.0"
                                      << "1.9.9" << false;
  QTest::newRow("numbers, not text") << "1.9"
                                     << "1.10" << true;
  QTest::newRow("equal") << "3.1.0.5"
                         << "3.1.0.5" << false;
  QTest::newRow("only common parts count") << "1.0"
                                           << "1.0.1" << false;
  // An empty installed version always counts as older, and an empty offer is never newer.
  QTest::newRow("nothing installed") << ""
                                     << "1.0" << true;
  QTest::newRow("nothing offered") << "1.0"
                                   << "" << false;
  QTest::newRow("dpkg's leading blank") << " 1.2.3"
                                        << "1.2.4" << true;
  QTest::newRow("leading blank, same version") << " 1.2.3"
                                               << "1.2.3" << false;
  QTest::newRow("non-number part is 0") << "1.x"
                                        << "1.1" << true;
  QTest::newRow("rpm release part") << "3.1.0.5"
                                    << "3.1.0.6" << true;
  // 2147483648 is one past the largest signed 32-bit value, so these parts must be read without
  // wrapping for 2147483648 < 2147483649 to hold.
  QTest::newRow("parts beyond 32 bits") << "1.2147483648"
                                        << "1.2147483649" << true;
}

void TestPlatform::checkVersion() {
  QFETCH(QString, installed);
  QFETCH(QString, offered);
  QFETCH(bool, newer);
  QCOMPARE(CheckVersionEx(installed, offered), newer);
}

// The rows show a plain name is a single non-empty name with no '/', not "." or "..", with no NUL,
// CR or LF, and with no character beyond Latin-1; dots elsewhere in the name are allowed.
void TestPlatform::plainFileName_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<bool>("plain");

  QTest::newRow("deb") << "itessadoc_3.1.0_amd64.deb" << true;
  QTest::newRow("rpm with blank") << "itessa doc-3.1.0.rpm" << true;
  QTest::newRow("dots inside") << "..pkg..deb" << true;
  // Each UTF-8 byte read as Latin-1 becomes one character below 256, so the name passes, whereas
  // the same text decoded as Unicode fails in the next row.
  QTest::newRow("UTF-8 bytes as read from the manifest")
      << QString::fromLatin1("\xe6\x8f\x92\xe4\xbb\xb6.deb") << true;
  QTest::newRow("beyond Latin-1") << QStringLiteral("插件.deb") << false;
  QTest::newRow("empty") << "" << false;
  QTest::newRow("dot") << "." << false;
  QTest::newRow("dot dot") << ".." << false;
  QTest::newRow("parent path") << "../x" << false;
  QTest::newRow("absolute") << "/etc/x" << false;
  QTest::newRow("sub folder") << "a/b.deb" << false;
  // The explicit length 3 keeps the NUL; without it the string would stop at "a".
  QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << false;
  QTest::newRow("line end") << "a.deb\r\nX-Injected: 1" << false;
}

void TestPlatform::plainFileName() {
  QFETCH(QString, name);
  QFETCH(bool, plain);
  QCOMPARE(isPlainFileName(name), plain);
}

// Builds `main` with a non-GUI application object, since no window is needed.
QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
