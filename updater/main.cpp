// The updater: a process component of the component service. The service
// starts it as { name, P } with the request's parameters (the update server's
// base URL) in the shared-memory segment ftok(P, 0). It checks for a newer
// plug-in, downloads it and opens the upgrade window. Its only answer to the
// service is the exit status; the user learns the outcome from its message
// boxes.
#include "ShareMem.h"
#include "mainwindow.h"
#include "vlbase.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QMessageBox>
#include <QString>
#include <QTextCodec>

#include <cjson/cJSON.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <memory>

namespace {

// The parameter text at `addr`, read up to its NUL but never past the end of
// the segment: a segment without a NUL must not make us read foreign memory.
QString parameterText(const ShareMem &segment) {
  if (!segment.Attached()) return QString();
  shmid_ds info;
  if (shmctl(segment.Id(), IPC_STAT, &info) != 0) {
    perror("shmctl");
    return QString();
  }
  const char *text = static_cast<const char *>(segment.Address());
  return QString::fromUtf8(text, static_cast<int>(strnlen(text, info.shm_segsz)));
}

void information(const QString &text) {
  QMessageBox::information(nullptr, QStringLiteral("提示"), text, QMessageBox::Ok,
                           QMessageBox::NoButton);
}

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);  // takes Qt's own options out of argv
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("utf-8"));
  if (argc < 2) return 0;

  const std::string keyPath = argv[1];
  ShareMem params(keyPath, kParamSegmentId, false);
  // Never opened: the service reads no result from us. Kept so that both
  // records are released alike.
  ShareMem result(keyPath, kResultSegmentId, false);
  params.Open();  // prints the reason on failure

  int status = 0;
  const QString baseUrl = parameterText(params);
  if (!baseUrl.isEmpty() && checkUpate(baseUrl)) {
    information(QStringLiteral("检测到iTessaDoc信创插件有新版本，插件将自动更新！"));
    const QString package = getUpdatePackage(baseUrl);
    if (package.isEmpty()) {
      information(
          QStringLiteral("下载插件升级包失败，请检查服务器配置文件Update.ini配置是否正确！"));
    } else {
      // Outlives the window, which reads it on every confirmation.
      std::unique_ptr<char, void (*)(void *)> handOver(makeHandOver(package), cJSON_free);
      MainWindow window(nullptr);
      window.packageInfo = handOver.get();
      window.show();
      const QWidget *desktop = QApplication::desktop();
      window.move((desktop->width() - window.width()) / 2,
                  (desktop->height() - window.height()) / 2);
      status = app.exec();
    }
  }

  result.Delete();
  params.Delete();
  return status;
}
