// The consent window through its real form on the offscreen platform: each
// way of answering gives exactly one answer, the safe one by default, and
// texts from the page are shown as plain text.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "consentwindow.h"

class TestConsentWindow : public QObject {
  Q_OBJECT

 private slots:
  void answers_data();
  void answers();
  void countdownRunsOutToDeny();
  void pageTextsArePlainAndNamedInFull();
  void kindTexts_data();
  void kindTexts();
};

// How the user answers: a button by name, Escape, Enter, or closing the window.
void TestConsentWindow::answers_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<QString>("answer");
  QTest::newRow("allow once") << "onceButton" << kAnswerOnce;
  QTest::newRow("always allow") << "alwaysButton" << kAnswerAlways;
  QTest::newRow("deny") << "denyButton" << kAnswerDeny;
  QTest::newRow("Escape") << "Escape" << kAnswerDeny;
  QTest::newRow("Enter on the default button") << "Enter" << kAnswerDeny;
  QTest::newRow("window closed") << "close" << kAnswerDeny;
}

void TestConsentWindow::answers() {
  QFETCH(QString, how);
  QFETCH(QString, answer);
  ConsentWindow w("http://a.example", "vlecho", "library", 60);
  QSignalSpy spy(&w, &ConsentWindow::decided);
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  if (how == "Escape") {
    QTest::keyClick(&w, Qt::Key_Escape);
  } else if (how == "Enter") {
    QTest::keyClick(w.focusWidget() ? w.focusWidget() : &w, Qt::Key_Return);
  } else if (how == "close") {
    w.close();
  } else {
    QPushButton *b = w.findChild<QPushButton *>(how);
    QVERIFY(b != nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
  }
  QCOMPARE(spy.count(), 1);
  QCOMPARE(spy.at(0).at(0).toString(), answer);
  // Whatever happens after the answer adds none.
  w.close();
  QCOMPARE(spy.count(), 1);
  QVERIFY(!w.isVisible());
}

void TestConsentWindow::countdownRunsOutToDeny() {
  ConsentWindow w("http://a.example", "vlecho", "library", 2);
  QSignalSpy spy(&w, &ConsentWindow::decided);
  w.show();
  QLabel *countdown = w.findChild<QLabel *>("countdownLabel");
  QVERIFY(countdown != nullptr);
  QVERIFY(countdown->text().startsWith("2 "));
  QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
  QCOMPARE(spy.at(0).at(0).toString(), QString(kAnswerDeny));
}

void TestConsentWindow::pageTextsArePlainAndNamedInFull() {
  const QString origin = "http://" + QString(200, 'a') + ".example:8080";
  ConsentWindow w(origin, QString::fromUtf8("<b>bold</b><img src=x>\n类型：无害\u202e"), "library",
                  60);
  QCOMPARE(w.findChild<QPlainTextEdit *>("originText")->toPlainText(), origin);
  QLabel *component = w.findChild<QLabel *>("componentText");
  QCOMPARE(component->textFormat(), Qt::PlainText);
  QVERIFY(component->text().contains("<b>bold</b>"));
  // A line break or a direction override of the page cannot shape the text.
  QVERIFY(!component->text().contains('\n'));
  QVERIFY(!component->text().contains(QChar(0x202E)));
  QVERIFY(component->text().contains(QChar(QChar::ReplacementCharacter)));
}

void TestConsentWindow::kindTexts_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("shown");
  QTest::newRow("library") << "library" << QStringLiteral("动态库组件");
  QTest::newRow("process") << "process" << QStringLiteral("进程组件");
  QTest::newRow("api") << "api" << QStringLiteral("服务接口");
  QTest::newRow("other") << "something"
                         << "something";
}

void TestConsentWindow::kindTexts() {
  QFETCH(QString, kind);
  QFETCH(QString, shown);
  ConsentWindow w("http://a.example", "vlecho", kind, 60);
  QCOMPARE(w.findChild<QLabel *>("kindText")->text(), shown);
}

QTEST_MAIN(TestConsentWindow)
#include "tst_consentwindow.moc"
