// componentservice: lets web pages run local components.
//
// Listens for HTTP and WebSocket on port 7999 of every IPv4 interface (or the
// address given with --listen), serves the folder "web" beside the executable
// and runs the components a page asks for. Runs until SIGTERM or SIGINT, then
// closes its connections, writes every queued log record and exits 0.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#ifdef VL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <memory>
#include <string>

#include "HttpTest.h"
#include "Log.h"
#include "Tools.h"
#include "VLComponentService.h"
#include "WebServer.h"

#ifndef VL_VERSION
#define VL_VERSION "0"
#endif

namespace {

const char kDefaultAddress[] = "7999";

volatile sig_atomic_t g_stop = 0;
// Writing end of the wake-up pair: a byte written here ends the poll round at
// once instead of after its time-out.
int g_wakeFd = -1;

void OnStopSignal(int) {
  g_stop = 1;
  if (g_wakeFd >= 0) {
    int saved = errno;
    ssize_t ignored = write(g_wakeFd, "x", 1);
    (void)ignored;
    errno = saved;
  }
}

void PrintUsage(FILE *out, const char *prog) {
  fprintf(out,
          "usage: %s [--listen ADDR]\n"
          "Runs the component service: HTTP and WebSocket on ADDR (default %s,\n"
          "every IPv4 interface), pages from ./web beside the executable, library\n"
          "components <name>.so beside it and process components in ./components.\n"
          "\n"
          "  --listen ADDR  PORT, :PORT or IP:PORT; port 0 takes a free port, and the\n"
          "                 address bound is printed as \"listening on IP:PORT\"\n"
          "  --help         this text\n"
          "  --version      the version\n",
          prog, kDefaultAddress);
}

// Tells systemd (a Type=notify unit) how the service is doing. Without
// NOTIFY_SOCKET, as when started by hand, there is nobody to tell.
void NotifyServiceManager(const char *state) {
#ifdef VL_HAVE_SYSTEMD
  if (getenv("NOTIFY_SOCKET") != nullptr) sd_notify(0, state);
#else
  (void)state;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  std::string addr = kDefaultAddress;
  bool announce = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout, argv[0]);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("componentservice %s\n", VL_VERSION);
      return 0;
    }
    if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      addr = argv[++i];
      announce = true;
      continue;
    }
    fprintf(stderr, "componentservice: unknown argument: %s\n", argv[i]);
    PrintUsage(stderr, argv[0]);
    return 2;
  }

  // The stop signals must reach this thread, whose poll they interrupt, not the
  // logger's: keep them blocked while the logger thread is created, so that it
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  CLogger::Instance();
  // No SA_RESTART: the signal must interrupt a wait for a process component.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // An ignored SIGCHLD survives exec: a parent that ignores it would make the
  // kernel reap our process components, and every exit status would be lost.
  signal(SIGCHLD, SIG_DFL);

  std::shared_ptr<CWebServer> server = std::make_shared<CWebServer>();
  server->Init(addr);
  printf("my name=%s\n", GetProcessName().c_str());
  printf("my path=%s\n", GetProcessDir().c_str());

  CHttpTest httpTest;
  CVLComponentService componentService;
  componentService.SetStopFlag(&g_stop);
  server->RegisterHttpHandler(&httpTest);
  server->RegisterHttpHandler(static_cast<IHttpHandler *>(&componentService));
  server->RegisterWebsocketHandler(static_cast<IWebsocketHandler *>(&componentService));

  std::string error;
  if (!server->Listen(&error)) {
    fprintf(stderr, "cannot listen on %s: %s\n", addr.c_str(), error.c_str());
    LogLog(CLogger::LOG_LEVEL_ERROR, "cannot listen on %s: %s", addr.c_str(), error.c_str());
    server->Close();
    CLogger::Release();
    return 1;
  }
  g_wakeFd = server->CreateWakeupFd();
  if (announce) printf("listening on %s\n", server->BoundAddress().c_str());
  fflush(stdout);
  NotifyServiceManager("READY=1");
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  server->Run(&g_stop);

  LogLog(CLogger::LOG_LEVEL_INFO, "stopping on signal\n");
  NotifyServiceManager("STOPPING=1");
  server->Close();
  if (g_wakeFd >= 0) {
    int fd = g_wakeFd;
    g_wakeFd = -1;
    close(fd);
  }
  CLogger::Release();
  return 0;
}
