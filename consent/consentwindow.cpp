#include "consentwindow.h"

#include <QCloseEvent>
#include <QPushButton>

#include "ui_consentwindow.h"

const char kAnswerOnce[] = "once";
const char kAnswerAlways[] = "always";
const char kAnswerDeny[] = "deny";

namespace {

const int kTickMs = 1000;
// Longer names are cut: the question is about the site, and a page must not
// push the buttons out of the window with a name of a megabyte.
const int kMaxComponentChars = 200;
// A break opportunity this often, so that names without blanks wrap.
const int kWrapEvery = 40;

QString wrappable(QString text) {
  if (text.size() > kMaxComponentChars) text = text.left(kMaxComponentChars) + QChar(0x2026);
  // Line breaks and other control or format characters from the page would
  // let it lay out lines of its own in the question: each shows as U+FFFD.
  for (QChar &c : text) {
    if (!c.isPrint() && !c.isSurrogate()) c = QChar(QChar::ReplacementCharacter);
  }
  QString out;
  for (int i = 0; i < text.size(); i += kWrapEvery) {
    if (i > 0) out += QChar(0x200B);  // zero-width space
    out += text.mid(i, kWrapEvery);
  }
  return out;
}

}  // namespace

QString kindText(const QString &kind) {
  if (kind == QLatin1String("library")) return QStringLiteral("动态库组件");
  if (kind == QLatin1String("process")) return QStringLiteral("进程组件");
  if (kind == QLatin1String("api")) return QStringLiteral("服务接口");
  return kind;
}

ConsentWindow::ConsentWindow(const QString &origin, const QString &component, const QString &kind,
                             int seconds, QWidget *parent)
    : QDialog(parent), ui(new Ui::ConsentWindow), secondsLeft_(seconds < 1 ? 1 : seconds) {
  ui->setupUi(this);
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  ui->originText->setPlainText(origin);
  ui->componentText->setTextFormat(Qt::PlainText);
  ui->componentText->setText(wrappable(component));
  ui->kindText->setTextFormat(Qt::PlainText);
  ui->kindText->setText(kindText(kind));
  // The safe answer is the default: Enter, typed into the page a moment
  // before the window came up, denies.
  ui->denyButton->setDefault(true);
  ui->denyButton->setFocus();
  connect(ui->onceButton, &QPushButton::clicked, this, [this] { answer(kAnswerOnce); });
  connect(ui->alwaysButton, &QPushButton::clicked, this, [this] { answer(kAnswerAlways); });
  connect(ui->denyButton, &QPushButton::clicked, this, [this] { answer(kAnswerDeny); });
  countdown_.setInterval(kTickMs);
  connect(&countdown_, &QTimer::timeout, this, &ConsentWindow::tick);
  countdown_.start();
  showCountdown();
}

ConsentWindow::~ConsentWindow() {
  delete ui;
}

void ConsentWindow::answer(const char *word) {
  if (answered_) return;
  answered_ = true;
  countdown_.stop();
  emit decided(QString::fromLatin1(word));
  done(0);
}

void ConsentWindow::tick() {
  if (--secondsLeft_ <= 0) {
    answer(kAnswerDeny);
    return;
  }
  showCountdown();
}

void ConsentWindow::showCountdown() {
  ui->countdownLabel->setText(QStringLiteral("%1 秒内未选择将自动拒绝。").arg(secondsLeft_));
}

void ConsentWindow::closeEvent(QCloseEvent *event) {
  answer(kAnswerDeny);
  event->accept();
}

void ConsentWindow::reject() {
  answer(kAnswerDeny);
}
