// The consent window: asks the user whether a web page of an origin nobody
// allowed may run a component on this machine. Three answers: allow once,
// always allow, deny; closing the window or letting the countdown run out
// denies. The window only reports the answer (decided); the program prints
// it for the service.
//
// Every text from the page (the origin, the component name) is shown as
// plain text, never as rich text: a page must not be able to style or hide
// parts of the question.
#ifndef CONSENT_CONSENTWINDOW_H
#define CONSENT_CONSENTWINDOW_H

#include <QDialog>
#include <QString>
#include <QTimer>

namespace Ui {
class ConsentWindow;
}

// The words the program prints, one per answer.
extern const char kAnswerOnce[];    // "once"
extern const char kAnswerAlways[];  // "always"
extern const char kAnswerDeny[];    // "deny"

// The text shown for a kind the service names: "library", "process", "api";
// any other kind is shown as given.
QString kindText(const QString &kind);

class ConsentWindow : public QDialog {
  Q_OBJECT

 public:
  // `seconds`: countdown after which the answer is deny (at least 1).
  ConsentWindow(const QString &origin, const QString &component, const QString &kind, int seconds,
                QWidget *parent = nullptr);
  ~ConsentWindow();

  // Seconds left before the window denies by itself.
  int secondsLeft() const { return secondsLeft_; }

 signals:
  // Emitted exactly once, with kAnswerOnce, kAnswerAlways or kAnswerDeny.
  void decided(const QString &answer);

 protected:
  void closeEvent(QCloseEvent *event) override;
  void reject() override;  // Escape

 private:
  void answer(const char *word);
  void tick();
  void showCountdown();

  Ui::ConsentWindow *ui;
  QTimer countdown_;
  int secondsLeft_;
  bool answered_ = false;
};

#endif  // CONSENT_CONSENTWINDOW_H
