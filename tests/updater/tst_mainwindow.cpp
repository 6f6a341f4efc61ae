// The upgrade window driven through its real form, with fake sudo, dpkg and
// rpm first on PATH. The fakes append one line per call ("prog|arg|arg...")
// to a log, save what sudo got on its standard input, and keep the "installed"
// packages as files, so a test sees exactly which commands ran, in which
// order, with which arguments and input, and what the window concluded.
#include "mainwindow.h"
#include "vlbase.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cjson/cJSON.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

// Name of the call log in the fake folder; it must match the "calls" file name that every fake
// script writes to.
const char kLog[] = "calls";

// Every fake logs its argv. sudo also saves its standard input, then runs the
// command after its own options the way the real one would.
const char kFakeSudo[] = R"SH(#!/bin/sh
d="$VL_FAKE_DIR"
{ printf 'sudo'; for a in "$@"; do printf '|%s' "$a"; done; echo; } >> "$d/calls"
n=$(/usr/bin/wc -l < "$d/calls")
/bin/cat > "$d/sudo-stdin.$n"
while [ $# -gt 0 ]; do
  case "$1" in
    -p|-u|-g) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
exec "$@" < /dev/null
)SH";

// A package file holds "NAME VERSION"; installing it records VERSION under
// installed/NAME. Removing keeps the configuration files, as dpkg -r does: the
// package moves to removed/NAME, and its status still shows the Version.
const char kFakeDpkg[] = R"SH(#!/bin/sh
d="$VL_FAKE_DIR"
{ printf 'dpkg'; for a in "$@"; do printf '|%s' "$a"; done; echo; } >> "$d/calls"
case "$1" in
  -s) if [ -f "$d/installed/$2" ]; then s='install ok installed'; f="$d/installed/$2"
      elif [ -f "$d/removed/$2" ]; then s='deinstall ok config-files'; f="$d/removed/$2"
      else echo "dpkg-query: package '$2' is not installed" >&2; exit 1; fi
      printf 'Package: %s\nStatus: %s\nPriority: optional\nVersion: %s\nDescription: plug-in\n' \
        "$2" "$s" "$(/bin/cat "$f")" ;;
  -r) [ -f "$d/installed/$2" ] && /bin/mv -f "$d/installed/$2" "$d/removed/$2" ;;
  -i) read -r name version < "$2" && printf '%s' "$version" > "$d/installed/$name" &&
      /bin/rm -f "$d/removed/$name" ;;
esac
)SH";

// Installed versions are "VERSION-RELEASE"; the query prints them padded the
// way rpm does.
const char kFakeRpm[] = R"SH(#!/bin/sh
d="$VL_FAKE_DIR"
{ printf 'rpm'; for a in "$@"; do printf '|%s' "$a"; done; echo; } >> "$d/calls"
case "$1" in
  -qi) [ -f "$d/installed/$2" ] || { echo "package $2 is not installed"; exit 1; }
       v=$(/bin/cat "$d/installed/$2")
       printf 'Name        : %s\nVersion     : %s\nRelease     : %s\nArchitecture: x86_64\nSummary     : plug-in\n' \
         "$2" "${v%-*}" "${v##*-}" ;;
  -e) /bin/rm -f "$d/installed/$2" ;;
  -ivh) read -r name version < "$2" && printf '%s' "$version" > "$d/installed/$name" ;;
esac
)SH";

// Upper bound for one whole install flow, and for the child process in
// userFieldShowsNumericIdWithoutPasswdEntry.
constexpr int kFlowTimeoutMs = 30000;

// One message box as BoxCloser saw it: modal is true for any modality other than NonModal, and
// okOnly is true only when the standard buttons are exactly Ok.
struct Box {
  QString title;
  QString text;
  bool modal;
  bool okOnly;
};

// Closes every message box that becomes the active modal widget, recording
// what it showed. Armed before the action that opens the box.
class BoxCloser : public QObject {
 public:
  // Polling every 5 ms is needed because a box shown with exec() blocks the test inside the click;
  // the timer still fires from the box's nested event loop, so the box is found and closed while
  // the click has not returned yet.
  BoxCloser() {
    connect(&timer_, &QTimer::timeout, this, &BoxCloser::poll);
    timer_.start(5);
  }
  // Boxes in the order they were first seen; a test reads its size through QTRY so the event loop
  // keeps running.
  QList<Box> boxes;

 private:
  // A box is recorded once: it is skipped while not yet visible, and skipped again while it is the
  // box already clicked but not yet gone. Otherwise its title, text, modality and buttons are
  // stored, and then its Ok button is clicked.
  void poll() {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (box == nullptr || box == last_ || !box->isVisible()) return;
    last_ = box;
    boxes.append({box->windowTitle(), box->text(), box->windowModality() != Qt::NonModal,
                  box->standardButtons() == QMessageBox::Ok});
    box->button(QMessageBox::Ok)->click();
  }
  // Owned by the closer, so polling stops when the closer goes out of scope at the end of the
  // test.
  QTimer timer_;
  // A QPointer turns null when the box is destroyed, so a later box created at the same address
  // still counts as new.
  QPointer<QMessageBox> last_;
};

// Searches all descendants by object name. qFatal ends the whole run when the name is absent, so
// callers can dereference the result without a check.
template <typename T>
T *child(QWidget &w, const char *name) {
  T *found = w.findChild<T *>(QString::fromLatin1(name));
  if (found == nullptr) qFatal("no widget %s", name);
  return found;
}

// True only if the file opened and every byte was written; an existing file is truncated first.
bool writeFile(const QString &path, const QByteArray &data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// An unreadable or absent file reads as empty, so a missing log means "no calls".
QByteArray readFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The hand-over text as the start-up makes it; an absent flag leaves the
// member out.
QByteArray handOver(const QString &flag, const QString &path) {
  cJSON *root = cJSON_CreateObject();
  if (flag != QLatin1String("<none>")) {
    cJSON_AddItemToObject(root, "packageFlag", cJSON_CreateString(flag.toUtf8().constData()));
  }
  cJSON_AddItemToObject(root, "path", cJSON_CreateString(path.toUtf8().constData()));
  // cJSON_Print returns allocated, formatted text. It is copied into the QByteArray before being
  // released with cJSON_free, and the tree is deleted after that.
  char *text = cJSON_Print(root);
  QByteArray out(text);
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

}  // namespace

// QtTest runs initTestCase once and init before each test function and before each data row.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();

  void formMatchesTheLayout_data();
  void formMatchesTheLayout();
  void windowIsAFramelessDialog();
  void userFieldShowsNumericIdWithoutPasswdEntry();
  void emptyPasswordAsksAgainAndFocusesTheField();
  void cancelClosesWithoutRunningAnything();
  void unparsableHandOverDoesNothing();

  void installFlow_data();
  void installFlow();
  void installRunsWhileTheEventLoopGoesOn();
  void removalThatCannotStartKeepsTheWindowOpen();

  void checkVersion_data();
  void checkVersion();
  void versionFromOutput_data();
  void versionFromOutput();
  void packageFlagAndHandOver_data();
  void packageFlagAndHandOver();

 private:
  // Path of NAME inside the temporary folder that the fakes share through VL_FAKE_DIR.
  QString fake(const QString &name) const { return dir_.filePath(name); }
  QStringList calls() const {
    // SkipEmptyParts drops the empty piece after the final line end, so a log of n lines gives n
    // entries.
    return QString::fromUtf8(readFile(fake(kLog))).split('\n', Qt::SkipEmptyParts);
  }
  // The sudo inputs in call order.
  QList<QByteArray> sudoInputs() const {
    // The fake sudo names its input file after the log's line count right after adding its own
    // line, so a sudo at index i (0-based) saved to sudo-stdin.(i+1). For example, a log of query,
    // sudo and dpkg gives index 1 and so sudo-stdin.2. The dpkg line that follows is written later
    // and does not shift that number.
    QList<QByteArray> inputs;
    const QStringList log = calls();
    for (int i = 0; i < log.size(); ++i) {
      if (log[i].startsWith(QLatin1String("sudo|"))) {
        inputs.append(readFile(fake(QStringLiteral("sudo-stdin.%1").arg(i + 1))));
      }
    }
    return inputs;
  }

  // Holds bin/, nosudo/, installed/, removed/, the log and the saved sudo inputs; it is deleted
  // together with the test object.
  QTemporaryDir dir_;
  // The fakes' bin folder first, then the PATH the run started with, so the fakes shadow the real
  // tools.
  QByteArray pathWithFakes_;
  // Only nosudo, which holds dpkg and rpm but no sudo, with no other folder after it.
  QByteArray pathWithoutSudo_;
};

void MainWindowTest::initTestCase() {
  QVERIFY(dir_.isValid());
  QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("bin")));
  QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("nosudo")));
  const struct {
    const char *name;
    const char *script;
  } fakes[] = {{"sudo", kFakeSudo}, {"dpkg", kFakeDpkg}, {"rpm", kFakeRpm}};
  for (const auto &f : fakes) {
    for (const char *folder : {"bin", "nosudo"}) {
      // nosudo gets every fake except sudo.
      if (QByteArray(folder) == "nosudo" && QByteArray(f.name) == "sudo") continue;
      const QString path = fake(QStringLiteral("%1/%2").arg(folder, f.name));
      QVERIFY(writeFile(path, f.script));
      // Owner read, write and execute, plus read and execute for others.
      QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::ExeOther));
    }
  }
  // Read by each fake as $d; it is set once, and every test uses the same folder.
  qputenv("VL_FAKE_DIR", dir_.path().toUtf8());
  qputenv("VL_UPDATER_PAUSE_MS", "0");
  // Built once from the starting PATH, so init can restore it after a test has replaced it.
  pathWithFakes_ = fake(QStringLiteral("bin")).toUtf8() + ':' + qgetenv("PATH");
  // Only the fakes that do not need sudo, and nothing else: no sudo anywhere.
  pathWithoutSudo_ = fake(QStringLiteral("nosudo")).toUtf8();
}

void MainWindowTest::init() {
  // Restored before each test because removalThatCannotStartKeepsTheWindowOpen swaps PATH for one
  // without sudo.
  qputenv("PATH", pathWithFakes_);
  // Each row starts with an empty log, so calls() shows only that row's commands.
  QFile::remove(fake(kLog));
  // Emptied and recreated, so nothing is "installed" or "removed" until the row writes its own
  // entries.
  for (const QString &folder : {QStringLiteral("installed"), QStringLiteral("removed")}) {
    QDir(fake(folder)).removeRecursively();
    QVERIFY(QDir(dir_.path()).mkpath(folder));
  }
  // Input files from earlier rows are removed, so sudoInputs reads only files written by this
  // row's sudo calls.
  for (const QString &f : QDir(dir_.path()).entryList({QStringLiteral("sudo-stdin.*")})) {
    QFile::remove(fake(f));
  }
}

// One row per direct child of the central widget. "<user>" stands for text that depends on the
// running user, which is only checked to be non-empty.
void MainWindowTest::formMatchesTheLayout_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("className");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("text");

  // In the order of creation, which is also the focus chain.
  QTest::newRow("label") << "label"
                         << "QLabel" << QRect(150, 40, 231, 22) << "安装或移除软件包需要授权";
  QTest::newRow("label_2") << "label_2"
                           << "QLabel" << QRect(110, 110, 63, 22) << "用户：";
  QTest::newRow("label_3") << "label_3"
                           << "QLabel" << QRect(110, 170, 63, 22) << "密码：";
  QTest::newRow("lineEdit") << "lineEdit"
                            << "QLineEdit" << QRect(190, 101, 200, 36) << "<user>";
  QTest::newRow("pushButton") << "pushButton"
                              << "QPushButton" << QRect(110, 250, 106, 36) << "确定";
  QTest::newRow("pushButton_2") << "pushButton_2"
                                << "QPushButton" << QRect(280, 250, 106, 36) << "取消";
  QTest::newRow("lineEdit_2") << "lineEdit_2"
                              << "QLineEdit" << QRect(190, 160, 200, 36) << "";
}

void MainWindowTest::formMatchesTheLayout() {
  QFETCH(QString, name);
  QFETCH(QString, className);
  QFETCH(QRect, geometry);
  QFETCH(QString, text);

  MainWindow w;
  QWidget *central = w.centralWidget();
  QVERIFY(central != nullptr);
  QCOMPARE(central->objectName(), QStringLiteral("centralWidget"));

  // Direct children only, so a widget with the same name deeper in the tree does not count.
  QWidget *widget = central->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
  QVERIFY(widget != nullptr);
  QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
  QCOMPARE(widget->geometry(), geometry);
  // Stays empty for a class other than the three checked, which would then fail unless the
  // expected text is empty.
  QString shown;
  if (auto *l = qobject_cast<QLabel *>(widget)) shown = l->text();
  if (auto *e = qobject_cast<QLineEdit *>(widget)) shown = e->text();
  if (auto *b = qobject_cast<QPushButton *>(widget)) shown = b->text();
  if (text != QLatin1String("<user>"))
    QCOMPARE(shown, text);
  else
    QVERIFY(!shown.isEmpty());
}

void MainWindowTest::windowIsAFramelessDialog() {
  MainWindow w;
  QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
  QCOMPARE(w.size(), QSize(516, 305));
  QCOMPARE(w.windowTitle(), QStringLiteral("升级软件"));
  QCOMPARE(int(w.windowFlags()), 0x803);
  // qualifiedPackage is false before any flow has run.
  QVERIFY(!w.qualifiedPackage);

  // Exactly these children, created in this order (the focus chain follows).
  QStringList order;
  // children() lists in creation order; objects that are not widgets are skipped.
  for (QObject *o : w.centralWidget()->children()) {
    if (o->isWidgetType()) order << o->objectName();
  }
  QCOMPARE(order, QStringList({"label", "label_2", "label_3", "lineEdit", "pushButton",
                               "pushButton_2", "lineEdit_2"}));

  auto *title = child<QLabel>(w, "label");
  QCOMPARE(title->font().family(), QStringLiteral("方正小标宋_GBK"));
  QCOMPARE(title->font().pointSize(), 14);
  QVERIFY(!child<QLineEdit>(w, "lineEdit")->isEnabled());
  auto *password = child<QLineEdit>(w, "lineEdit_2");
  QCOMPARE(password->echoMode(), QLineEdit::Password);
  QVERIFY(password->inputMask().isEmpty());
  QVERIFY(password->isEnabled());

  // Slots connected by name, in this order.
  const QMetaObject *mo = w.metaObject();
  // methodOffset is the index of the first method that MainWindow's own meta-object adds after the
  // inherited ones, so these two checks fix which slots come first and in what order.
  const int first = mo->methodOffset();
  QCOMPARE(mo->method(first).methodSignature(), QByteArray("on_pushButton_clicked()"));
  QCOMPARE(mo->method(first + 1).methodSignature(), QByteArray("on_pushButton_2_clicked()"));
}

void MainWindowTest::userFieldShowsNumericIdWithoutPasswdEntry() {
  // Child branch: this same binary, started under setpriv with the variable below set, runs only
  // this function.
  if (qEnvironmentVariableIsSet("VL_PRINT_USER_FIELD")) {
    // The child run below: show what the field holds and stop.
    MainWindow w;
    std::printf("user field: [%s]\n", child<QLineEdit>(w, "lineEdit")->text().toUtf8().data());
    // _Exit skips stdio flushing and all teardown, so stdout is flushed by hand or the line would
    // be lost.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Only root can switch the real user and group IDs to an arbitrary number.
  if (getuid() != 0) QSKIP("switching to a user without passwd entry needs root");
  // A numeric ID that the test treats as having no passwd entry.
  constexpr int kNoSuchUser = 47913;
  QProcess run;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VL_PRINT_USER_FIELD"), QStringLiteral("1"));
  run.setProcessEnvironment(env);
  // The child's standard error goes straight to the test's, while its standard output is kept for
  // the check below.
  run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The test function name as argument makes the child binary run just this function, with the
  // environment variable steering it into the child branch.
  run.start(
      QStringLiteral("setpriv"),
      {QStringLiteral("--reuid=%1").arg(kNoSuchUser), QStringLiteral("--regid=%1").arg(kNoSuchUser),
       QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
       QStringLiteral("userFieldShowsNumericIdWithoutPasswdEntry")});
  // waitForStarted fails when setpriv cannot be found or started.
  if (!run.waitForStarted()) QSKIP("setpriv is not installed");
  QVERIFY(run.waitForFinished(kFlowTimeoutMs));
  // 126/127: setpriv could not run this binary as that user (a build folder
  // that only root may enter).
  if (run.exitCode() == 126 || run.exitCode() == 127) {
    QSKIP("the test binary cannot be run by a user without passwd entry");
  }
  // The field must show the bare number, for example "user field: [47913]".
  QVERIFY2(run.readAllStandardOutput().contains(
               QStringLiteral("user field: [%1]").arg(kNoSuchUser).toUtf8()),
           "the field does not show the numeric id");
}

void MainWindowTest::emptyPasswordAsksAgainAndFocusesTheField() {
  MainWindow w;
  const QByteArray info = handOver(QStringLiteral("DEB"), QStringLiteral("/tmp/p.deb"));
  w.packageInfo = info.constData();
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  auto *password = child<QLineEdit>(w, "lineEdit_2");
  // Focus is first moved to the OK button, so the later check proves the window moved focus to the
  // password field, rather than finding it already there.
  child<QPushButton>(w, "pushButton")->setFocus();

  // Armed before the click, since the box can open and block inside it.
  BoxCloser closer;
  QTest::mouseClick(child<QPushButton>(w, "pushButton"), Qt::LeftButton);
  // QTRY_COMPARE keeps the event loop running, which lets the closer's timer fire.
  QTRY_COMPARE(closer.boxes.size(), 1);
  QCOMPARE(closer.boxes[0].title, QStringLiteral("提示"));
  QCOMPARE(closer.boxes[0].text, QStringLiteral("请输入密码！"));
  QVERIFY(closer.boxes[0].modal);
  QVERIFY(closer.boxes[0].okOnly);
  QCOMPARE(w.focusWidget(), password);
  QVERIFY(w.isVisible());
  // An empty log means no fake program was started.
  QVERIFY(calls().isEmpty());
}

void MainWindowTest::cancelClosesWithoutRunningAnything() {
  MainWindow w;
  const QByteArray info = handOver(QStringLiteral("DEB"), QStringLiteral("/tmp/p.deb"));
  w.packageInfo = info.constData();
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  // A password is typed so that cancel is tested with input present.
  QTest::keyClicks(child<QLineEdit>(w, "lineEdit_2"), QStringLiteral("secret"));
  QTest::mouseClick(child<QPushButton>(w, "pushButton_2"), Qt::LeftButton);
  // Hidden at once after the click returns; no QTRY is needed.
  QVERIFY(!w.isVisible());
  QVERIFY(calls().isEmpty());
}

void MainWindowTest::unparsableHandOverDoesNothing() {
  MainWindow w;
  // Truncated JSON that cannot be parsed.
  w.packageInfo = "{\"packageFlag\": \"DEB\", ";
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QTest::keyClicks(child<QLineEdit>(w, "lineEdit_2"), QStringLiteral("secret"));
  BoxCloser closer;
  QTest::mouseClick(child<QPushButton>(w, "pushButton"), Qt::LeftButton);
  // A box would have been shown, and closed, before the click returned.
  QVERIFY(closer.boxes.isEmpty());
  QVERIFY(w.isVisible());
  // The button stays enabled, so the window did not enter its busy state.
  QVERIFY(child<QPushButton>(w, "pushButton")->isEnabled());
  QVERIFY(calls().isEmpty());
}

namespace {
// Box text that the upgrade rows expect on success.
const char kOk[] = "本次插件升级成功，请关闭浏览器重新操作！";
// Box text that the rows expect when the new version is not an upgrade.
const char kFailed[] = "本次插件升级失败，安装升级操作将在下次操作中进行！";
// The package name that the DEB flow always queries first and that the RPM flow alone queries.
const char kShort[] = "itessadocchina";
// The reverse-domain package name, which the DEB flow also queries in some rows.
const char kQualified[] = "com.velmora.zudodidovivazu";

QString sudo(const QString &command) {
  // The exact argv prefix for sudo: -S reads the password from standard input, -k ignores cached
  // credentials, and -p takes an empty prompt, which logs as "||".
  return QStringLiteral("sudo|-S|-k|-p||") + command;
}

// The whole DEB conversation: query, removal, install, query again.
QStringList debCalls(const QString &removed, const QStringList &queryBefore,
                     const QStringList &queryAfter) {
  // Each privileged step appears twice: once as sudo's own line, then as the line the tool logs
  // after sudo execs it. For example, debCalls(kShort, shortOnly, both) gives 1 + 4 + 2 = 7 lines.
  // @PKG is later replaced with the package path.
  QStringList c;
  for (const QString &n : queryBefore) c << "dpkg|-s|" + n;
  c << sudo("dpkg|-r|" + removed) << "dpkg|-r|" + removed;
  c << sudo("dpkg|-i|@PKG") << "dpkg|-i|@PKG";
  for (const QString &n : queryAfter) c << "dpkg|-s|" + n;
  return c;
}

QStringList rpmCalls() {
  // The RPM flow is the same in every row: one query, removal, install, one query, all for the
  // short name only.
  return {"rpm|-qi|itessadocchina", sudo("rpm|-e|itessadocchina"),
          "rpm|-e|itessadocchina",  sudo("rpm|-ivh|@PKG"),
          "rpm|-ivh|@PKG",          "rpm|-qi|itessadocchina"};
}
}  // namespace

void MainWindowTest::installFlow_data() {
  QTest::addColumn<QString>("flag");           // "<none>": member left out
  QTest::addColumn<QStringList>("installed");  // NAME=VERSION before the run
  QTest::addColumn<QString>("fileName");       // the package file, in the test folder
  QTest::addColumn<QString>("contents");       // NAME VERSION it installs
  QTest::addColumn<QString>("password");       // @MARK: a file that must never appear
  QTest::addColumn<QStringList>("expectedCalls");
  QTest::addColumn<QString>("expectedBox");
  QTest::addColumn<bool>("qualified");

  // Queries are expected in this order: short name, then reverse-domain name.
  const QStringList both = {kShort, kQualified};
  const QStringList shortOnly = {kShort};
  const QString plain = QStringLiteral("pass word");

  QTest::newRow("deb upgrade, short name")
      << "DEB" << QStringList{"itessadocchina=1.2.9"} << "p.deb"
      << "itessadocchina 1.3.0" << plain << debCalls(kShort, shortOnly, shortOnly) << kOk << false;
  // The short name is absent, so both are queried before; the qualified one is removed and queried
  // again, and qualifiedPackage becomes true.
  QTest::newRow("deb upgrade, only the reverse-domain name installed")
      << "DEB" << QStringList{"com.velmora.zudodidovivazu=1.2.9"} << "p.deb"
      << "com.velmora.zudodidovivazu 1.3.0" << plain << debCalls(kQualified, both, both) << kOk
      << true;
  // The short name, removed, leaves its configuration files and so its
  // Version in dpkg's status: the new version is the one under the new name.
  QTest::newRow("deb upgrade that moves to the reverse-domain name")
      << "DEB" << QStringList{"itessadocchina=1.2.9"} << "p.deb"
      << "com.velmora.zudodidovivazu 1.3.0" << plain << debCalls(kShort, shortOnly, both) << kOk
      << true;
  // Both names are queried and neither is found. Removal of the short name still runs (a no-op in
  // the fake dpkg), and the result is success.
  QTest::newRow("deb fresh install")
      << "DEB" << QStringList{} << "p.deb"
      << "itessadocchina 1.3.0" << plain << debCalls(kShort, both, shortOnly) << kOk << false;
  // Removal and install still run; only the box and the verdict show that the new version is
  // lower.
  QTest::newRow("deb downgrade is no upgrade")
      << "DEB" << QStringList{"itessadocchina=2.0.5"} << "p.deb"
      << "itessadocchina 1.0.6" << plain << debCalls(kShort, shortOnly, shortOnly) << kFailed
      << false;
  // Same outcome as the checkVersion row where only the parts both versions have are compared.
  QTest::newRow("deb longer version, same common parts")
      << "DEB" << QStringList{"itessadocchina=1.2"} << "p.deb"
      << "itessadocchina 1.2.1" << plain << debCalls(kShort, shortOnly, shortOnly) << kFailed
      << false;
  // Only the upper-case "RPM" flag leads to rpm; this row and the next go to dpkg.
  QTest::newRow("lower-case rpm flag takes dpkg")
      << "rpm" << QStringList{"itessadocchina=1.2.9"} << "p.rpm"
      << "itessadocchina 1.3.0" << plain << debCalls(kShort, shortOnly, shortOnly) << kOk << false;
  QTest::newRow("missing flag takes dpkg")
      << "<none>" << QStringList{"itessadocchina=1.2.9"} << "p.deb"
      << "itessadocchina 1.3.0" << plain << debCalls(kShort, shortOnly, shortOnly) << kOk << false;
  QTest::newRow("rpm upgrade") << "RPM" << QStringList{"itessadocchina=1.2.9-1"} << "p.rpm"
                               << "itessadocchina 1.3.0-1" << plain << rpmCalls() << kOk << false;
  // Nothing is installed, so the version of an empty query is compared with a new major of 1;
  // compare checkVersion, where an empty version against 0.9 is no upgrade.
  QTest::newRow("rpm fresh install, one-digit major")
      << "RPM" << QStringList{} << "p.rpm"
      << "itessadocchina 1.3.0-1" << plain << rpmCalls() << kOk << false;
  // Reinstalling the same version-release is reported as a failure.
  QTest::newRow("rpm same version again")
      << "RPM" << QStringList{"itessadocchina=1.3.0-1"} << "p.rpm"
      << "itessadocchina 1.3.0-1" << plain << rpmCalls() << kFailed << false;
  // Nothing of the password or the path is ever read by a shell.
  QTest::newRow("hostile password, path holding sudo")
      << "DEB" << QStringList{"itessadocchina=1.2.9"} << "sudo 插件 $(x).deb"
      << "itessadocchina 1.3.0"
      << "a\"b'c $(touch @MARK) `touch @MARK`; touch @MARK \\\" sudo |x"
      << debCalls(kShort, shortOnly, shortOnly) << kOk << false;
}

void MainWindowTest::installFlow() {
  QFETCH(QString, flag);
  QFETCH(QStringList, installed);
  QFETCH(QString, fileName);
  QFETCH(QString, contents);
  QFETCH(QString, password);
  QFETCH(QStringList, expectedCalls);
  QFETCH(QString, expectedBox);
  QFETCH(bool, qualified);

  // Each "NAME=VERSION" entry becomes installed/NAME holding VERSION, as the fakes expect.
  for (const QString &entry : installed) {
    const QStringList kv = entry.split('=');
    QVERIFY(writeFile(fake("installed/" + kv[0]), kv[1].toUtf8()));
  }
  const QString package = fake(fileName);
  // The fakes read "NAME VERSION" from this file's first line when installing it.
  QVERIFY(writeFile(package, contents.toUtf8() + '\n'));
  const QString mark = fake(QStringLiteral("executed"));
  password.replace(QLatin1String("@MARK"), mark);

  MainWindow w;
  const QByteArray info = handOver(flag, package);
  w.packageInfo = info.constData();
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QTest::keyClicks(child<QLineEdit>(w, "lineEdit_2"), password);
  // Confirms the field holds exactly the typed text, so the later byte-for-byte comparison with
  // sudo's input uses the same string.
  QCOMPARE(child<QLineEdit>(w, "lineEdit_2")->text(), password);

  BoxCloser closer;
  QTest::mouseClick(child<QPushButton>(w, "pushButton"), Qt::LeftButton);
  // The flow runs its steps from the event loop, so the result box can take until the timeout to
  // appear.
  QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, kFlowTimeoutMs);
  QCOMPARE(closer.boxes[0].title, QStringLiteral("提示"));
  QCOMPARE(closer.boxes[0].text, expectedBox);
  QVERIFY(closer.boxes[0].modal);
  // The window hides only after the box has been closed.
  QTRY_VERIFY(!w.isVisible());

  expectedCalls.replaceInStrings(QStringLiteral("@PKG"), package);
  // The whole log must match: every command, in this order, with these arguments.
  QCOMPARE(calls(), expectedCalls);
  QCOMPARE(w.qualifiedPackage, qualified);

  // Each sudo got the password and a line end on its standard input, byte for
  // byte; the password is in no argument list.
  const QList<QByteArray> inputs = sudoInputs();
  // Exactly two privileged calls: the removal and the install.
  QCOMPARE(inputs.size(), 2);
  for (const QByteArray &input : inputs) QCOMPARE(input, password.toUtf8() + '\n');
  // The password is absent from the log, which holds every argument of every fake call.
  QVERIFY(!readFile(fake(kLog)).contains(password.toUtf8()));
  // The marker file would exist if any shell had run part of the password.
  QVERIFY(!QFile::exists(mark));
}

void MainWindowTest::installRunsWhileTheEventLoopGoesOn() {
  QVERIFY(writeFile(fake("installed/itessadocchina"), "1.2.9"));
  const QString package = fake(QStringLiteral("p.deb"));
  QVERIFY(writeFile(package, "itessadocchina 1.3.0\n"));

  MainWindow w;
  const QByteArray info = handOver(QStringLiteral("DEB"), package);
  w.packageInfo = info.constData();
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  auto *ok = child<QPushButton>(w, "pushButton");
  auto *cancel = child<QPushButton>(w, "pushButton_2");
  auto *password = child<QLineEdit>(w, "lineEdit_2");
  auto *headline = child<QLabel>(w, "label");
  const QString idle = headline->text();
  QTest::keyClicks(password, QStringLiteral("secret"));

  BoxCloser closer;
  QTest::mouseClick(ok, Qt::LeftButton);
  // The click has returned before the install ran: the steps go on from the
  // event loop, and meanwhile the window says so and takes no second click.
  QVERIFY(!calls().contains(QStringLiteral("dpkg|-i|") + package));
  QVERIFY(!ok->isEnabled());
  QVERIFY(!cancel->isEnabled());
  QVERIFY(!password->isEnabled());
  QVERIFY(headline->text() != idle);
  QCOMPARE(
      QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor,
      Qt::WaitCursor);

  QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, kFlowTimeoutMs);
  QCOMPARE(closer.boxes[0].text, QString::fromUtf8(kOk));
  // By the time the result box has been seen, the wait cursor has been removed.
  QVERIFY(QApplication::overrideCursor() == nullptr);
  QTRY_VERIFY(!w.isVisible());
}

void MainWindowTest::removalThatCannotStartKeepsTheWindowOpen() {
  // No sudo on PATH and nothing else either, so the privileged removal cannot start at all.
  qputenv("PATH", pathWithoutSudo_);
  QVERIFY(writeFile(fake("installed/itessadocchina"), "1.2.9"));
  const QString package = fake(QStringLiteral("p.deb"));
  QVERIFY(writeFile(package, "itessadocchina 1.3.0\n"));

  MainWindow w;
  const QByteArray info = handOver(QStringLiteral("DEB"), package);
  w.packageInfo = info.constData();
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QTest::keyClicks(child<QLineEdit>(w, "lineEdit_2"), QStringLiteral("secret"));

  BoxCloser closer;
  QTest::mouseClick(child<QPushButton>(w, "pushButton"), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(closer.boxes.size(), 1, kFlowTimeoutMs);
  QCOMPARE(closer.boxes[0].title, QStringLiteral("提示"));
  QCOMPARE(closer.boxes[0].text, QStringLiteral("卸载失败！"));
  // After the failure box the window stays open with both buttons enabled again.
  QVERIFY(w.isVisible());
  QVERIFY(child<QPushButton>(w, "pushButton")->isEnabled());
  QVERIFY(child<QPushButton>(w, "pushButton_2")->isEnabled());
  // Only the first query ran; after the failed removal nothing more was attempted.
  QCOMPARE(calls(), QStringList{"dpkg|-s|itessadocchina"});
  // The installed version is untouched.
  QCOMPARE(readFile(fake("installed/itessadocchina")), QByteArray("1.2.9"));
}

void MainWindowTest::checkVersion_data() {
  QTest::addColumn<QString>("older");
  QTest::addColumn<QString>("newer");
  QTest::addColumn<bool>("upgrade");
  QTest::newRow("third part") << "1.2.9"
                              << "1.3.0" << true;
  QTest::newRow("first part decides") << "2.0.5"
                                      << "1.0.6" << false;
  // Only the parts both versions have are compared, so "1.2" against "1.2.1" is no upgrade.
  QTest::newRow("extra part not looked at") << "1.2"
                                            << "1.2.1" << false;
  QTest::newRow("equal") << "1.3.0"
                         << "1.3.0" << false;
  // An empty installed version counts as an upgrade to "1.0" but not to "0.9".
  QTest::newRow("nothing installed") << ""
                                     << "1.0" << true;
  QTest::newRow("nothing installed, zero") << ""
                                           << "0.9" << false;
  // A leading blank, as dpkg output can carry, does not disturb the comparison.
  QTest::newRow("dpkg blank in front") << " 1.2.9"
                                       << " 1.10.0" << true;
  // Parts are compared as numbers: 9 < 10, although "9" sorts after "10" as text.
  QTest::newRow("numeric, not text order") << "1.9"
                                           << "1.10" << true;
  // RPM versions arrive as version and release joined with a dot, as versionFromOutput shows.
  QTest::newRow("rpm version.release") << "1.3.0.1"
                                       << "1.3.0.2" << true;
  QTest::newRow("both empty") << ""
                              << "" << false;
}

void MainWindowTest::checkVersion() {
  QFETCH(QString, older);
  QFETCH(QString, newer);
  QFETCH(bool, upgrade);
  // A static call with the installed version first and the new one second; true means the new one
  // is an upgrade.
  QCOMPARE(MainWindow::CheckVersion(older, newer), upgrade);
}

void MainWindowTest::versionFromOutput_data() {
  QTest::addColumn<QString>("tool");
  QTest::addColumn<QByteArray>("output");
  QTest::addColumn<QString>("version");
  QTest::newRow("rpm version and release")
      << "rpm"
      << QByteArray(
             "Name        : itessadocchina\nVersion     : 1.2.3\nRelease     : 5\n"
             "Architecture: x86_64\n")
      << "1.2.3.5";
  // A last line without a line end is still read.
  QTest::newRow("rpm release line without line end")
      << "rpm" << QByteArray("Version     : 3.1.0\nRelease     : 7") << "3.1.0.7";
  QTest::newRow("rpm not installed")
      << "rpm" << QByteArray("package itessadocchina is not installed\n") << "";
  // dpkg's blank after the colon and a CR before the line end are not part of
  // the version; the first "Version:" line counts.
  QTest::newRow("dpkg status")
      << "dpkg"
      << QByteArray(
             "Package: itessadocchina\nStatus: install ok installed\nVersion: 1.2.9\r\n"
             "Config-Version: 1.0.0\nDescription: plug-in\n")
      << "1.2.9";
  // dpkg prints nothing on standard output for an unknown package, which yields an empty version.
  QTest::newRow("dpkg not installed") << "dpkg" << QByteArray() << "";
  // Even though a Version field is present, a package in the deinstall state with only
  // configuration files left yields no version.
  QTest::newRow("dpkg removed, configuration files left")
      << "dpkg"
      << QByteArray(
             "Package: itessadocchina\nStatus: deinstall ok config-files\nVersion: 1.2.9\n"
             "Config-Version: 1.2.9\n")
      << "";
  // The hold wanted state still yields the version, because the package is installed.
  QTest::newRow("dpkg held, still installed")
      << "dpkg"
      << QByteArray("Package: itessadocchina\nStatus: hold ok installed\nVersion: 1.2.9\n")
      << "1.2.9";
}

void MainWindowTest::versionFromOutput() {
  QFETCH(QString, tool);
  QFETCH(QByteArray, output);
  QFETCH(QString, version);
  QCOMPARE(
      tool == QLatin1String("rpm") ? rpmVersionFromOutput(output) : dpkgVersionFromOutput(output),
      version);
}

// Per these rows, a path containing ".deb" in lower case anywhere gets "DEB", and every other path
// gets "RPM".
void MainWindowTest::packageFlagAndHandOver_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("flag");
  QTest::newRow("deb") << "/tmp/itessadoc_1.3.0_amd64.deb"
                       << "DEB";
  QTest::newRow("rpm") << "/tmp/itessadoc-1.3.0-1.x86_64.rpm"
                       << "RPM";
  QTest::newRow("upper-case DEB is not deb") << "/tmp/ITESSADOC.DEB"
                                             << "RPM";
  QTest::newRow(".deb in the middle") << "/tmp/itessadoc.deb.rpm"
                                      << "DEB";
  QTest::newRow("non-ASCII path") << "/tmp/插件 1.3.deb"
                                  << "DEB";
}

void MainWindowTest::packageFlagAndHandOver() {
  QFETCH(QString, path);
  QFETCH(QString, flag);
  QCOMPARE(packageFlagFor(path), flag);

  // makeHandOver's text is released with cJSON_free when the pointer goes out of scope, including
  // on early return from a failed check.
  std::unique_ptr<char, void (*)(void *)> text(makeHandOver(path), cJSON_free);
  QVERIFY(text != nullptr);
  cJSON *root = cJSON_Parse(text.get());
  QVERIFY(root != nullptr);
  // "packageFlag" first, then "path", which comes back unchanged.
  const cJSON *first = root->child;
  QVERIFY(first != nullptr && first->next != nullptr);
  // The strings are copied into QStrings before cJSON_Delete frees the tree.
  const QString firstName = first->string, firstValue = first->valuestring;
  const QString secondName = first->next->string;
  const QString secondValue = QString::fromUtf8(first->next->valuestring);
  // Deleted before the QCOMPAREs, which return early on failure and would otherwise leak the tree.
  cJSON_Delete(root);
  QCOMPARE(firstName, QStringLiteral("packageFlag"));
  QCOMPARE(firstValue, flag);
  QCOMPARE(secondName, QStringLiteral("path"));
  QCOMPARE(secondValue, path);
}

// QTEST_MAIN creates a QApplication, which the widgets need.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
