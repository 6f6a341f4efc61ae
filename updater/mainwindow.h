// The upgrade window: the updater's only window. It shows the user's name,
// asks for the password, removes the installed plug-in package and installs
// the downloaded one through sudo, then tells the user whether the installed
// version went up and closes.
//
// Ownership: `packageInfo` points to the hand-over text made by the start-up
// (makeHandOver); the window only reads it and never frees it. The typed
// password lives only for one install attempt; it reaches sudo on its
// standard input and is never put into an argument list, the environment, a
// file or a log.
#ifndef UPDATER_MAINWINDOW_H
#define UPDATER_MAINWINDOW_H

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace Ui {
class MainWindow;
}

// Hand-over between the start-up and the window: a JSON object with the string
// members "packageFlag" ("DEB" or "RPM") and "path" (the local package path,
// UTF-8).

// "DEB" when `path` contains ".deb" (case-sensitive, anywhere), otherwise "RPM".
QString packageFlagFor(const QString &path);

// The formatted hand-over JSON for `path`; null only when out of memory. The
// caller frees it with cJSON_free (the start-up keeps it for the life of the
// process).
char *makeHandOver(const QString &path);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget *parent = nullptr);
  ~MainWindow();

  // Installed plug-in version, empty when none is found. A type containing
  // "deb" asks dpkg (short name first, then the reverse-domain name, which
  // sets qualifiedPackage when it answers); anything else asks rpm. Blocks
  // while the query runs (a read-only query; one that hangs is killed after a
  // minute).
  QString getCtrlVersion(QString type);

  // True when `newVersion` counts as newer than `oldVersion`, by the update
  // check's own rule (CheckVersionEx): dot-separated parts compared as
  // integers (non-numbers count as 0, blanks ignored), the first differing
  // part decides, parts beyond the shorter text are ignored.
  static bool CheckVersion(QString oldVersion, QString newVersion);

  const char *packageInfo = nullptr;  // hand-over JSON, owned by the caller
  bool qualifiedPackage = false;      // installed under the reverse-domain name

 private slots:
  void on_pushButton_clicked();    // confirm: the install flow
  void on_pushButton_2_clicked();  // cancel: close

 private:
  struct Attempt;
  using Done = std::function<void(bool started)>;

  // Runs `sudo -S -k -p "" COMMAND...` without blocking the event loop and
  // writes the password and a line end to its standard input. `done` gets
  // false when sudo could not be started. With `discardOutput` the command's
  // standard output is thrown away; otherwise it goes to ours.
  void runAsRoot(const QStringList &command, const std::shared_ptr<Attempt> &attempt,
                 bool discardOutput, Done done);
  void installRpm(const std::shared_ptr<Attempt> &attempt);
  void installDeb(const std::shared_ptr<Attempt> &attempt);
  void afterPause(std::function<void()> next);
  void setBusy(bool busy);
  void finish(const QString &oldVersion, const QString &newVersion);

  Ui::MainWindow *ui;
  QString idleHeadline_;  // the headline shown while no attempt runs
  int pauseMs_;           // pause after each DEB step; VL_UPDATER_PAUSE_MS shortens it
};

#endif  // UPDATER_MAINWINDOW_H
