// componentconsent: the window in which the user decides whether a web page
// may run a component. Started by the component service with
//   componentconsent --origin ORIGIN --component NAME --kind KIND [--timeout SECONDS]
// it prints exactly one line on standard output, "once", "always" or "deny",
// and exits 0; 2 for a bad command line (nothing printed, which the service
// takes as deny).
#include <stdio.h>

#include <QApplication>
#include <QCommandLineParser>

#include "consentwindow.h"

namespace {

const int kDefaultSeconds = 60;
const int kMaxSeconds = 3600;

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  const QCommandLineOption origin("origin", "the web origin asking", "ORIGIN");
  const QCommandLineOption component("component", "the component asked for", "NAME");
  const QCommandLineOption kind("kind", "library, process or api", "KIND");
  const QCommandLineOption timeout("timeout", "seconds before the answer is deny", "SECONDS",
                                   QString::number(kDefaultSeconds));
  parser.addOptions({origin, component, kind, timeout});
  parser.addHelpOption();
  parser.process(app);
  bool ok = false;
  const int seconds = parser.value(timeout).toInt(&ok);
  if (!parser.isSet(origin) || !parser.isSet(component) || !parser.isSet(kind) || !ok ||
      seconds < 1 || seconds > kMaxSeconds) {
    fprintf(stderr, "componentconsent: needs --origin, --component, --kind and --timeout 1..%d\n",
            kMaxSeconds);
    return 2;
  }

  ConsentWindow window(parser.value(origin), parser.value(component), parser.value(kind), seconds);
  QObject::connect(&window, &ConsentWindow::decided, [&app](const QString &answer) {
    printf("%s\n", answer.toLatin1().constData());
    fflush(stdout);
    app.quit();
  });
  window.show();
  window.raise();
  window.activateWindow();
  return app.exec();
}
