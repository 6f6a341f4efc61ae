// How long the upgrade window's event loop stalls during one install attempt.
//
// Runs the real window (offscreen) through complete DEB attempts against fake
// sudo and dpkg in a temporary folder; the fake `dpkg -i` takes
// VL_BENCH_INSTALL_MS (default 500 ms), as a real installation takes a while.
// A 1 ms timer measures the longest gap between two turns of the event loop
// while the attempt runs; the result box is closed as soon as it shows.
//
//   updater_window [attempts]      (VL_UPDATER_PAUSE_MS shortens the pauses)
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const char kSudo[] = R"SH(#!/bin/sh
/bin/cat > /dev/null
while [ $# -gt 0 ]; do case "$1" in -p) shift 2 ;; -*) shift ;; *) break ;; esac; done
exec "$@" < /dev/null
)SH";

const char kDpkg[] = R"SH(#!/bin/sh
d="$VL_FAKE_DIR"
case "$1" in
  -s) [ -f "$d/$2" ] || exit 1; printf 'Package: %s\nVersion: %s\n' "$2" "$(/bin/cat "$d/$2")" ;;
  -r) /bin/rm -f "$d/$2" ;;
  -i) /bin/sleep "$VL_BENCH_INSTALL_S"; read -r name version < "$2" && printf '%s' "$version" > "$d/$name" ;;
esac
)SH";

bool writeFile(const QString &path, const QByteArray &data, bool executable = false) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
    return false;
  }
  f.close();
  return !executable || f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  const int attempts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int installMs = qEnvironmentVariableIsSet("VL_BENCH_INSTALL_MS")
                            ? qEnvironmentVariableIntValue("VL_BENCH_INSTALL_MS")
                            : 500;

  QTemporaryDir dir;
  if (!dir.isValid() || !writeFile(dir.filePath("sudo"), kSudo, true) ||
      !writeFile(dir.filePath("dpkg"), kDpkg, true)) {
    std::fprintf(stderr, "cannot write the fakes\n");
    return 1;
  }
  qputenv("PATH", dir.path().toUtf8() + ':' + qgetenv("PATH"));
  qputenv("VL_FAKE_DIR", dir.path().toUtf8());
  qputenv("VL_BENCH_INSTALL_S", QByteArray::number(installMs / 1000.0, 'f', 3));

  std::printf("attempt  total ms  longest stall ms  result\n");
  for (int i = 1; i <= attempts; ++i) {
    const QString package = dir.filePath("p.deb");
    if (!writeFile(dir.filePath("itessadocchina"), "1.2.9") ||
        !writeFile(package, "itessadocchina 1.3.0\n")) {
      return 1;
    }
    std::unique_ptr<char, void (*)(void *)> info(makeHandOver(package), cJSON_free);
    MainWindow w;
    w.packageInfo = info.get();
    w.show();
    w.findChild<QLineEdit *>("lineEdit_2")->setText("secret");

    QElapsedTimer clock;
    qint64 last = 0, worst = 0;
    QString result;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      worst = std::max(worst, now - last);
      last = now;
      if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        result = box->text();
        box->button(QMessageBox::Ok)->click();
      }
      if (!result.isEmpty() && !w.isVisible()) loop.quit();
    });
    clock.start();
    tick.setTimerType(Qt::PreciseTimer);
    tick.start(1);
    QTimer::singleShot(0, w.findChild<QPushButton *>("pushButton"), &QPushButton::click);
    loop.exec();
    std::printf("%7d  %8lld  %16lld  %s\n", i, static_cast<long long>(clock.elapsed()),
                static_cast<long long>(worst), result.toUtf8().constData());
  }
  return 0;
}
