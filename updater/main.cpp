// The updater: a process component of the component service. The service
// starts it as { name, P } with the request's parameters (the update server's
// base URL) in the shared-memory segment ftok(P, 0). It checks for a newer
// plug-in, downloads it and opens the upgrade window. Its only answer to the
// service is the exit status; the user learns the outcome from its message
// boxes, and 1 when an update was refused because it could not be trusted
// (address not allowed, certificate, signature) or the settings are broken.
//
// The [updater] settings come from the service's configuration files
// (Config::Load: the explicit file the service passes in its environment,
// else the system file then the user's).
#include "Config.h"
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

#include <cstdio>
#include <cstring>
#include <string>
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

constexpr int kRefused = 1;  // exit status: the service answers the page with code 1

void information(const QString &text) {
  QMessageBox::information(nullptr, QStringLiteral("提示"), text, QMessageBox::Ok,
                           QMessageBox::NoButton);
}

// The notice of a new version: what is offered, what is installed, where it
// comes from and whether a trusted key vouches for it.
QString noticeText(const UpdateOffer &offer) {
  const QString signature = offer.signedByTrustedKey
                                ? QStringLiteral("已由受信任的密钥 %1 签名").arg(offer.keyId)
                                : QStringLiteral("未签名（未配置受信任的公钥，无法验证来源）");
  return QStringLiteral(
             "检测到iTessaDoc信创插件有新版本，插件将自动更新！\n\n"
             "新版本：%1\n已安装版本：%2\n更新服务器：%3\n软件包签名：%4")
      .arg(offer.offered, offer.installed.isEmpty() ? QStringLiteral("未安装") : offer.installed,
           offer.host, signature);
}

// Refused for trust: nothing is installed; the user sees why.
int refuse(const QString &reason) {
  QMessageBox::warning(
      nullptr, QStringLiteral("提示"),
      QStringLiteral("插件更新未通过安全校验，已停止，未安装任何内容。\n\n原因：%1").arg(reason),
      QMessageBox::Ok, QMessageBox::NoButton);
  return kRefused;
}

// The check, the notice, the download and the upgrade window; returns the
// exit status.
int runUpdate(QApplication &app, const QString &baseUrl) {
  Config config;
  std::string configError;
  QString policyError;
  if (!config.Load("", &configError)) {
    printf("settings: %s\n", configError.c_str());
    return refuse(QString::fromStdString(configError));
  }
  if (!updatePolicyFromConfig(config, &UpdateSettings, &policyError)) {
    printf("settings: %s\n", qPrintable(policyError));
    return refuse(policyError);
  }

  UpdateOffer offer;
  if (!checkUpate(baseUrl, &offer)) return offer.refusal.isEmpty() ? 0 : refuse(offer.refusal);
  information(noticeText(offer));
  const QString package = getUpdatePackage(baseUrl, &offer);
  if (!offer.refusal.isEmpty()) return refuse(offer.refusal);
  if (package.isEmpty()) {
    information(QStringLiteral("下载插件升级包失败，请检查服务器配置文件Update.ini配置是否正确！"));
    return 0;
  }
  // Outlives the window, which reads it on every confirmation.
  std::unique_ptr<char, void (*)(void *)> handOver(makeHandOver(package), cJSON_free);
  MainWindow window(nullptr);
  window.packageInfo = handOver.get();
  window.show();
  const QWidget *desktop = QApplication::desktop();
  window.move((desktop->width() - window.width()) / 2, (desktop->height() - window.height()) / 2);
  return app.exec();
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
  if (!baseUrl.isEmpty()) status = runUpdate(app, baseUrl);

  result.Delete();
  params.Delete();
  return status;
}
