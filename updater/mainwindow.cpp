#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "vlbase.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include <cjson/cJSON.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

constexpr int kDefaultPauseMs = 2000;   // lets the package database settle between steps
constexpr int kQueryTimeoutMs = 60000;  // a version query that hangs longer is killed
const char kPauseVariable[] = "VL_UPDATER_PAUSE_MS";

struct JsonDeleter {
  void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The string member `name` of `object`, or empty text.
QByteArray jsonString(const cJSON *object, const char *name) {
  const cJSON *item = cJSON_GetObjectItem(object, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return QByteArray();
  return QByteArray(item->valuestring);
}

// Runs a read-only query and collects its standard output; its standard error
// goes to ours. False when the program could not be started.
bool runQuery(const QString &program, const QStringList &args, QByteArray *output) {
  QProcess proc;
  proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc.setStandardInputFile(QProcess::nullDevice());
  proc.start(program, args);
  if (!proc.waitForStarted(kQueryTimeoutMs)) return false;
  if (!proc.waitForFinished(kQueryTimeoutMs)) {
    proc.kill();
    proc.waitForFinished();
  }
  *output = proc.readAllStandardOutput();
  return true;
}

int pauseFromEnvironment() {
  bool ok = false;
  const int ms = qEnvironmentVariableIntValue(kPauseVariable, &ok);
  return ok && ms >= 0 ? ms : kDefaultPauseMs;
}

void information(const QString &title, const QString &text) {
  QMessageBox::information(nullptr, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

}  // namespace

QString packageFlagFor(const QString &path) {
  return path.contains(QLatin1String(".deb"), Qt::CaseSensitive) ? QStringLiteral("DEB")
                                                                 : QStringLiteral("RPM");
}

char *makeHandOver(const QString &path) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) return nullptr;
  // UTF-8 on both sides, so a path outside ASCII reaches dpkg/rpm unchanged.
  cJSON_AddItemToObject(root.get(), "packageFlag",
                        cJSON_CreateString(packageFlagFor(path).toUtf8().constData()));
  cJSON_AddItemToObject(root.get(), "path", cJSON_CreateString(path.toUtf8().constData()));
  return cJSON_Print(root.get());
}

// One install attempt: what the confirmation read, kept alive by the steps
// that still have to run. The password is wiped when the last step lets go.
struct MainWindow::Attempt {
  QByteArray password;
  QString path;
  QString oldVersion;

  ~Attempt() { password.fill('\0'); }
};

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), pauseMs_(pauseFromEnvironment()) {
  ui->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);

  // The user database may have no entry for us (containers, LDAP outages):
  // the numeric id still tells the user whose password is wanted.
  const uid_t uid = getuid();
  const passwd *pw = getpwuid(uid);
  ui->lineEdit->setText(pw != nullptr && pw->pw_name != nullptr ? QString::fromUtf8(pw->pw_name)
                                                                : QString::number(uid));
  ui->lineEdit_2->setEchoMode(QLineEdit::Password);
  idleHeadline_ = ui->label->text();
}

MainWindow::~MainWindow() {
  delete ui;
}

void MainWindow::on_pushButton_2_clicked() {
  close();
}

void MainWindow::on_pushButton_clicked() {
  const QString typed = ui->lineEdit_2->text();
  if (typed.isEmpty()) {
    information(QStringLiteral("提示"), QStringLiteral("请输入密码！"));
    ui->lineEdit_2->setFocus(Qt::OtherFocusReason);
    return;
  }
  JsonPtr info(packageInfo != nullptr ? cJSON_Parse(packageInfo) : nullptr);
  if (!info) return;

  auto attempt = std::make_shared<Attempt>();
  attempt->password = typed.toUtf8();
  attempt->path = QString::fromUtf8(jsonString(info.get(), "path"));
  const QByteArray flag = jsonString(info.get(), "packageFlag");

  setBusy(true);
  if (flag == "RPM") {
    installRpm(attempt);
  } else {
    installDeb(attempt);
  }
}

void MainWindow::installRpm(const std::shared_ptr<Attempt> &attempt) {
  attempt->oldVersion = getCtrlVersion(QStringLiteral("rpm"));
  runAsRoot({QStringLiteral("rpm"), QStringLiteral("-e"), QString::fromLatin1(kPluginPackage)},
            attempt, false, [this, attempt](bool) {
              runAsRoot({QStringLiteral("rpm"), QStringLiteral("-ivh"), attempt->path}, attempt,
                        false, [this, attempt](bool) {
                          finish(attempt->oldVersion, getCtrlVersion(QStringLiteral("rpm")));
                        });
            });
}

void MainWindow::installDeb(const std::shared_ptr<Attempt> &attempt) {
  attempt->oldVersion = getCtrlVersion(QStringLiteral("deb"));
  const QString installed =
      QString::fromLatin1(qualifiedPackage ? kPluginPackageQualified : kPluginPackage);
  runAsRoot({QStringLiteral("dpkg"), QStringLiteral("-r"), installed}, attempt, true,
            [this, attempt](bool started) {
              if (!started) {
                // Nothing was removed, so nothing is installed either; the user may
                // try again.
                setBusy(false);
                information(QCoreApplication::translate("QObject", "提示"),
                            QCoreApplication::translate("QObject", "卸载失败！"));
                return;
              }
              afterPause([this, attempt] {
                runAsRoot({QStringLiteral("dpkg"), QStringLiteral("-i"), attempt->path}, attempt,
                          false, [this, attempt](bool) {
                            afterPause([this, attempt] {
                              finish(attempt->oldVersion, getCtrlVersion(QStringLiteral("deb")));
                            });
                          });
              });
            });
}

void MainWindow::runAsRoot(const QStringList &command, const std::shared_ptr<Attempt> &attempt,
                           bool discardOutput, Done done) {
  auto *proc = new QProcess(this);
  if (discardOutput) {
    proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc->setStandardOutputFile(QProcess::nullDevice());
  } else {
    proc->setProcessChannelMode(QProcess::ForwardedChannels);
  }
  connect(proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, [proc, done] {
    proc->deleteLater();
    done(true);
  });
  connect(proc, &QProcess::errorOccurred, this, [this, proc, done](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;  // finished() follows for the others
    proc->deleteLater();
    // Reported from the event loop, never from inside start().
    QTimer::singleShot(0, this, [done] { done(false); });
  });

  // -S: the password comes from standard input, never from an argument, the
  //     environment or a file; -p "": no prompt text on our standard error;
  // -k: ignore credentials cached by the previous step, so that sudo always
  //     consumes the password line itself instead of leaving it in the
  //     standard input of the package manager (and its maintainer scripts).
  proc->start(QStringLiteral("sudo"), QStringList{QStringLiteral("-S"), QStringLiteral("-k"),
                                                  QStringLiteral("-p"), QString()} +
                                          command);
  if (proc->state() == QProcess::NotRunning) return;
  proc->write(attempt->password);
  proc->write("\n", 1);
  proc->closeWriteChannel();
}

void MainWindow::afterPause(std::function<void()> next) {
  QTimer::singleShot(pauseMs_, this, std::move(next));
}

void MainWindow::setBusy(bool busy) {
  ui->pushButton->setEnabled(!busy);
  ui->pushButton_2->setEnabled(!busy);
  ui->lineEdit_2->setEnabled(!busy);
  ui->label->setText(busy ? QStringLiteral("正在安装，请稍候……") : idleHeadline_);
  if (busy) {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void MainWindow::finish(const QString &oldVersion, const QString &newVersion) {
  setBusy(false);
  // The commands' exit statuses say little (a removal of a package that is
  // not installed fails harmlessly): the installed version decides.
  if (CheckVersion(oldVersion, newVersion)) {
    information(QStringLiteral("提示"), QStringLiteral("本次插件升级成功，请关闭浏览器重新操作！"));
  } else {
    information(QStringLiteral("提示"),
                QStringLiteral("本次插件升级失败，安装升级操作将在下次操作中进行！"));
  }
  close();
}

QString MainWindow::getCtrlVersion(QString type) {
  QByteArray output;
  if (type.contains(QLatin1String("deb"), Qt::CaseSensitive)) {
    QString version;
    if (runQuery(QStringLiteral("dpkg"),
                 {QStringLiteral("-s"), QString::fromLatin1(kPluginPackage)}, &output)) {
      version = dpkgVersionFromOutput(output);
    }
    if (!version.isEmpty()) return version;
    if (!runQuery(QStringLiteral("dpkg"),
                  {QStringLiteral("-s"), QString::fromLatin1(kPluginPackageQualified)}, &output)) {
      return version;
    }
    version = dpkgVersionFromOutput(output);
    if (!version.isEmpty()) qualifiedPackage = true;
    return version;
  }
  if (!runQuery(QStringLiteral("rpm"), {QStringLiteral("-qi"), QString::fromLatin1(kPluginPackage)},
                &output)) {
    std::puts("popen error222222222!");
    std::fflush(stdout);
    return QString();
  }
  return rpmVersionFromOutput(output);
}

bool MainWindow::CheckVersion(QString oldVersion, QString newVersion) {
  return CheckVersionEx(oldVersion, newVersion);
}
