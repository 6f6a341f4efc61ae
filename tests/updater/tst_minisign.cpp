// The minisign formats and their verification: the parsers on tables of
// good and broken inputs, fed whole and byte by byte; the verification on
// keys and signatures made by the real minisign program at test time.
#include <QRandomGenerator>
#include <QtTest>

#include "VMinisign.h"
#include "VSignature.h"
#include "updtest.h"

namespace {

QByteArray b64(const QByteArray &bytes) {
  return bytes.toBase64();
}

// A signature file from its parts; `alg` "ED" or "Ed".
QByteArray sigFile(const QByteArray &alg, const QByteArray &comment = "tc",
                   const QByteArray &eol = "\n") {
  const QByteArray keyId("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  // Four lines: the untrusted comment; base64 of the 2-byte algorithm, the 8-byte key ID and a
  // 64-byte signature (74 bytes); the trusted comment; and base64 of a 64-byte global signature.
  // eol ends every line.
  return "untrusted comment: signature from minisign secret key" + eol +
         b64(alg + keyId + QByteArray(64, 's')) + eol + "trusted comment: " + comment + eol +
         b64(QByteArray(64, 'g')) + eol;
}

// The outcome of one reader run: sig is meaningful only when ok is true, and error holds the
// reader's text in both cases.
struct Parsed {
  bool ok;
  std::string error;
  VMinisignSignature sig;
};

Parsed parseInPieces(const QByteArray &text, int step) {
  // Feeds the text in chunks of step bytes, the last one possibly shorter (10 bytes with a step of
  // 7 go in as 7 and 3), and stops at the first error. Otherwise Finish decides whether the whole
  // input is accepted.
  VMinisignReader reader;
  Parsed out{false, std::string(), VMinisignSignature()};
  for (int pos = 0; pos < text.size(); pos += step) {
    const int n = qMin(step, text.size() - pos);
    if (reader.Feed(text.constData() + pos, static_cast<size_t>(n)) == VMinisignReader::kError) {
      out.error = reader.Error();
      return out;
    }
  }
  out.ok = reader.Finish(&out.sig);
  out.error = reader.Error();
  return out;
}

}  // namespace

class TestMinisign : public QObject {
  Q_OBJECT

 private slots:
  void base64_data();
  void base64();
  void publicKey_data();
  void publicKey();
  void signatureFile_data();
  void signatureFile();

  // QtTest runs initTestCase before any other test function, whatever the declaration order.
  void initTestCase();
  void verification_data();
  void verification();

 private:
  // A key pair in m_dir: NAME.pub, NAME.sec; returns the public key.
  bool makeKey(const QString &name, VMinisignKey *key);
  // Signs file with NAME's secret key into out; legacy picks "Ed".
  bool sign(const QString &name, const QString &file, const QString &out, bool legacy);
  QString path(const QString &name) const { return m_dir.filePath(name); }

  // Holds the key pairs, the signed files and their signatures for the verification rows.
  QTemporaryDir m_dir;
  MinisignTool m_tool;
  // Zeroed until initTestCase parses the public keys of a and b into them.
  VMinisignKey m_keyA = {}, m_keyB = {};
};

void TestMinisign::base64_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("outSize");
  // outSize is how much room the decoder is given, within the 16-byte buffer.
  QTest::addColumn<QByteArray>("expected");  // decoded bytes; "!" for a failure
  QTest::newRow("empty") << QByteArray() << 8 << QByteArray();
  QTest::newRow("one byte") << QByteArray("Zg==") << 8 << QByteArray("f");
  QTest::newRow("two bytes") << QByteArray("Zm8=") << 8 << QByteArray("fo");
  QTest::newRow("three bytes") << QByteArray("Zm9v") << 8 << QByteArray("foo");
  // Uses both non-letter symbols of the standard alphabet.
  QTest::newRow("all symbols") << QByteArray("+/+/") << 8 << QByteArray("\xfb\xff\xbf");
  // Eight symbols decode to six bytes, which fit exactly.
  QTest::newRow("exact room") << QByteArray("Zm9vYmFy") << 6 << QByteArray("foobar");
  // One byte too little room fails outright; there is no partial result.
  QTest::newRow("no room") << QByteArray("Zm9vYmFy") << 5 << QByteArray("!");
  QTest::newRow("length not a multiple of 4") << QByteArray("Zg=") << 8 << QByteArray("!");
  QTest::newRow("missing padding") << QByteArray("Zg") << 8 << QByteArray("!");
  // The last symbol carries non-zero bits that the padding discards, so the input is rejected.
  QTest::newRow("bits left over") << QByteArray("Zh==") << 8 << QByteArray("!");
  QTest::newRow("three pads") << QByteArray("Z===") << 8 << QByteArray("!");
  QTest::newRow("pad in the middle") << QByteArray("Zg==Zg==") << 8 << QByteArray("!");
  QTest::newRow("pad then symbol") << QByteArray("Zg=v") << 8 << QByteArray("!");
  // The URL-safe alphabet is not accepted.
  QTest::newRow("url alphabet") << QByteArray("-_-_") << 8 << QByteArray("!");
  QTest::newRow("blank inside") << QByteArray("Zm9 ") << 8 << QByteArray("!");
}

void TestMinisign::base64() {
  QFETCH(QByteArray, text);
  QFETCH(int, outSize);
  QFETCH(QByteArray, expected);
  uint8_t out[16];
  // The decoder returns the number of bytes written, or -1 on any failure.
  const long n = minisignBase64Decode(text.constData(), static_cast<size_t>(text.size()), out,
                                      static_cast<size_t>(outSize));
  if (expected == "!") {
    QCOMPARE(n, -1L);
  } else {
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), static_cast<int>(n)), expected);
  }
}

void TestMinisign::publicKey_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("error");  // empty: accepted
  // 42 bytes: "Ed", an 8-byte key ID and a 32-byte public key.
  const QByteArray blob =
      "Ed" + QByteArray("\xa0\x56\xa8\x27\x65\x82\x7a\x8f", 8) + QByteArray(32, 'k');
  QTest::newRow("key line") << b64(blob) << QString();
  QTest::newRow("blanks and line end around") << " \t" + b64(blob) + "\r\n" << QString();
  // "ED" is a signature algorithm, so a key starting with it is rejected.
  QTest::newRow("other algorithm") << b64("ED" + blob.mid(2)) << "not an Ed25519";
  QTest::newRow("one byte short") << b64(blob.left(41)) << "base64 of 42 bytes";
  QTest::newRow("one byte long") << b64(blob + "x") << "base64 of 42 bytes";
  // Only the key line is accepted; a whole .pub file with its comment line fails the size check.
  QTest::newRow("whole .pub file")
      << "untrusted comment: minisign public key 8F7A826527A856A0\n" + b64(blob)
      << "base64 of 42 bytes";
  QTest::newRow("empty") << QByteArray() << "base64 of 42 bytes";
}

void TestMinisign::publicKey() {
  QFETCH(QByteArray, text);
  QFETCH(QString, error);
  VMinisignKey key;
  std::string why;
  const bool ok =
      minisignParsePublicKey(text.constData(), static_cast<size_t>(text.size()), &key, &why);
  QCOMPARE(ok, error.isEmpty());
  if (ok) {
    QCOMPARE(minisignKeyIdText(key.keyId), std::string("8F7A826527A856A0"));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(key.publicKey), 32), QByteArray(32, 'k'));
  } else {
    // The error only has to contain the table's text.
    QVERIFY2(QString::fromStdString(why).contains(error), why.c_str());
  }
}

void TestMinisign::signatureFile_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("error");  // empty: accepted
  QTest::addColumn<QByteArray>("comment");

  const QByteArray good = sigFile("ED");
  // Splitting on '\n' leaves an empty fifth piece, so lines.mid(1).join('\n') keeps the final line
  // end.
  const QList<QByteArray> lines = good.split('\n');
  QTest::newRow("prehashed") << good << QString() << QByteArray("tc");
  QTest::newRow("legacy") << sigFile("Ed") << QString() << QByteArray("tc");
  QTest::newRow("CRLF lines") << sigFile("ED", "x y", "\r\n") << QString() << QByteArray("x y");
  // Drops only the final line end.
  QTest::newRow("no final line end") << good.left(good.size() - 1) << QString() << QByteArray("tc");
  QTest::newRow("blank lines after") << good + "\n \n" << QString() << QByteArray("tc");
  QTest::newRow("empty trusted comment") << sigFile("ED", "") << QString() << QByteArray();
  QTest::newRow("empty file") << QByteArray() << "ends after 0 of 4" << QByteArray();
  // The first three lines with their line ends; the error counts the lines that were read.
  QTest::newRow("three lines") << lines.mid(0, 3).join('\n') + "\n"
                               << "ends after 3 of 4" << QByteArray();
  QTest::newRow("no untrusted comment")
      << "comment: x\n" + lines.mid(1).join('\n') << "untrusted comment" << QByteArray();
  QTest::newRow("unknown algorithm")
      << sigFile("EX") << "unknown signature algorithm" << QByteArray();
  // 2 + 71 = 73 bytes, one short of 74.
  QTest::newRow("signature too short")
      << lines[0] + "\n" + b64("ED" + QByteArray(71, 's')) + "\n" + lines.mid(2).join('\n')
      << "base64 of 74 bytes" << QByteArray();
  // The last base64 symbol is replaced with '*'.
  QTest::newRow("signature not base64")
      << lines[0] + "\n" + lines[1].left(lines[1].size() - 1) + "*\n" + lines.mid(2).join('\n')
      << "base64 of 74 bytes" << QByteArray();
  QTest::newRow("no trusted comment")
      << lines.mid(0, 2).join('\n') + "\ncomment: tc\n" + lines.mid(3).join('\n')
      << "trusted comment" << QByteArray();
  QTest::newRow("global signature too short")
      << lines.mid(0, 3).join('\n') + "\n" + b64(QByteArray(63, 'g')) + "\n"
      << "global signature" << QByteArray();
  QTest::newRow("text after the signature") << good + "more\n"
                                            << "after the signature" << QByteArray();
  // The explicit length keeps the embedded NUL, which would otherwise end the literal.
  QTest::newRow("NUL in a comment")
      << QByteArray("untrusted comment: a\0b\n", 23) + lines.mid(1).join('\n') << "NUL"
      << QByteArray();
  QTest::newRow("untrusted comment too long")
      << "untrusted comment: " + QByteArray(2000, 'u') + "\n" + lines.mid(1).join('\n')
      << "line 1 of the signature file is too long" << QByteArray();
  // "trusted comment: " is 17 bytes, so this line is exactly 8192 bytes without its line end and
  // is accepted; one more byte is rejected below.
  QTest::newRow("trusted comment at its limit")
      << lines.mid(0, 2).join('\n') + "\ntrusted comment: " + QByteArray(8192 - 17, 't') + "\n" +
             lines.mid(3).join('\n')
      << QString() << QByteArray(8192 - 17, 't');
  QTest::newRow("trusted comment too long")
      << lines.mid(0, 2).join('\n') + "\ntrusted comment: " + QByteArray(8192 - 16, 't') + "\n" +
             lines.mid(3).join('\n')
      << "line 3 of the signature file is too long" << QByteArray();
  // Blank lines after the signature are allowed, but 20000 of them take the file past the
  // 16384-byte limit.
  QTest::newRow("endless blank lines")
      << good + QByteArray(20000, '\n') << "larger than 16384 bytes" << QByteArray();
}

void TestMinisign::signatureFile() {
  QFETCH(QByteArray, text);
  QFETCH(QString, error);
  QFETCH(QByteArray, comment);
  // The whole text in one chunk, then 1-byte and 7-byte chunks, so the result must not depend on
  // where the chunks split.
  for (int step : {text.size() + 1, 1, 7}) {
    if (step <= 0) step = 1;
    const Parsed p = parseInPieces(text, step);
    QCOMPARE(p.ok, error.isEmpty());
    if (!p.ok) {
      QVERIFY2(QString::fromStdString(p.error).contains(error), p.error.c_str());
      continue;
    }
    // Checked only for accepted rows; the signature and global signature bytes come from sigFile.
    QCOMPARE(QByteArray::fromStdString(p.sig.trustedComment), comment);
    QCOMPARE(minisignKeyIdText(p.sig.keyId), std::string("0807060504030201"));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(p.sig.signature), 64), QByteArray(64, 's'));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(p.sig.globalSignature), 64),
             QByteArray(64, 'g'));
  }
  // The one-shot parser must accept and reject the same rows as the reader.
  VMinisignSignature sig;
  std::string why;
  QCOMPARE(minisignParseSignature(text.constData(), static_cast<size_t>(text.size()), &sig, &why),
           error.isEmpty());
}

bool TestMinisign::makeKey(const QString &name, VMinisignKey *key) {
  if (!m_tool.make(name)) return false;
  const QByteArray line = m_tool.publicKey(name);
  std::string why;
  // The public key line comes from the tool and goes through the same parser that the tests check.
  return minisignParsePublicKey(line.constData(), static_cast<size_t>(line.size()), key, &why);
}

bool TestMinisign::sign(const QString &name, const QString &file, const QString &out, bool legacy) {
  // Both file names are taken inside m_dir.
  return m_tool.sign(name, path(file), path(out), legacy);
}

void TestMinisign::initTestCase() {
  QVERIFY(m_dir.isValid());
  QVERIFY2(makeKey(QStringLiteral("a"), &m_keyA), "minisign could not make key a");
  QVERIFY2(makeKey(QStringLiteral("b"), &m_keyB), "minisign could not make key b");
  // The fixed seed 7 gives the same 300000 bytes in every run.
  QByteArray data(300000, '\0');
  QRandomGenerator gen(7);
  for (char &c : data) c = static_cast<char>(gen.bounded(256));
  QVERIFY(writeAll(path("pkg"), data));
  QVERIFY(writeAll(path("empty"), QByteArray()));
  // Signatures of pkg by a (both algorithms) and by b, and of the empty file by a (both
  // algorithms).
  QVERIFY(sign("a", "pkg", "pkg.ED.a", false));
  QVERIFY(sign("a", "pkg", "pkg.Ed.a", true));
  QVERIFY(sign("b", "pkg", "pkg.ED.b", false));
  QVERIFY(sign("a", "empty", "empty.Ed.a", true));
  QVERIFY(sign("a", "empty", "empty.ED.a", false));
  // One bit is flipped in the middle, so every signature of pkg must fail on pkg.tampered.
  data[150000] = static_cast<char>(data[150000] ^ 1);
  QVERIFY(writeAll(path("pkg.tampered"), data));
  // The trusted comment edited after signing.
  QByteArray edited = readAll(path("pkg.ED.a"));
  // The copy keeps both signature lines but has any "release 1.3.0" text rewritten.
  edited.replace("release 1.3.0", "release 9.9.9");
  QVERIFY(writeAll(path("pkg.ED.a.comment"), edited));
}

void TestMinisign::verification_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QString>("signature");
  // The keys column builds the trusted list: 'a' adds key a, 'b' adds key b.
  QTest::addColumn<QString>("keys");   // trusted: "a", "b" or "ab"
  QTest::addColumn<QString>("error");  // empty: verified
  QTest::newRow("prehashed") << "pkg"
                             << "pkg.ED.a"
                             << "a"
                             << "";
  QTest::newRow("legacy") << "pkg"
                          << "pkg.Ed.a"
                          << "a"
                          << "";
  QTest::newRow("empty file, legacy") << "empty"
                                      << "empty.Ed.a"
                                      << "a"
                                      << "";
  QTest::newRow("empty file, prehashed") << "empty"
                                         << "empty.ED.a"
                                         << "a"
                                         << "";
  // A signature by b verifies when b is anywhere in the trusted list.
  QTest::newRow("second of two keys") << "pkg"
                                      << "pkg.ED.b"
                                      << "ab"
                                      << "";
  QTest::newRow("tampered, prehashed") << "pkg.tampered"
                                       << "pkg.ED.a"
                                       << "a"
                                       << "does not match the file";
  QTest::newRow("tampered, legacy") << "pkg.tampered"
                                    << "pkg.Ed.a"
                                    << "a"
                                    << "does not match the file";
  // The signature is valid, but its key ID is not in the trusted list.
  QTest::newRow("another key") << "pkg"
                               << "pkg.ED.b"
                               << "a"
                               << "which is not trusted";
  QTest::newRow("trusted comment edited") << "pkg"
                                          << "pkg.ED.a.comment"
                                          << "a"
                                          << "trusted comment's signature";
  // A valid signature of pkg checked against the empty file.
  QTest::newRow("signature of another file") << "empty"
                                             << "pkg.ED.a"
                                             << "a"
                                             << "does not match the file";
  QTest::newRow("file missing") << "nothing"
                                << "pkg.ED.a"
                                << "a"
                                << "cannot open the file";
}

void TestMinisign::verification() {
  QFETCH(QString, file);
  QFETCH(QString, signature);
  QFETCH(QString, keys);
  QFETCH(QString, error);
  const QByteArray text = readAll(path(signature));
  VMinisignSignature sig;
  std::string why;
  QVERIFY(minisignParseSignature(text.constData(), static_cast<size_t>(text.size()), &sig, &why));
  // File names containing ".Ed." were signed with the legacy option; every other signature must
  // parse as prehashed.
  QCOMPARE(sig.algorithm, signature.contains(".Ed.") ? kMinisignLegacy : kMinisignPrehashed);
  std::vector<VMinisignKey> trusted;
  if (keys.contains('a')) trusted.push_back(m_keyA);
  if (keys.contains('b')) trusted.push_back(m_keyB);
  // encodeName gives the path in the local 8-bit encoding that the C-style call takes.
  const bool ok =
      verifyFileSignature(QFile::encodeName(path(file)).constData(), sig, trusted, &why);
  QCOMPARE(ok, error.isEmpty());
  if (!ok) QVERIFY2(QString::fromStdString(why).contains(error), why.c_str());
}

// No QApplication is made, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestMinisign)
#include "tst_minisign.moc"
