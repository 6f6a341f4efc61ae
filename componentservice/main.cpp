// componentservice: lets web pages run local components.
//
// Listens for HTTP and WebSocket on 127.0.0.1:7999 (or the address of the
// settings or --listen), serves the folder "web" beside the executable
// and runs the components a page asks for. Runs until SIGTERM or SIGINT, then
// closes its connections, writes every queued log record and exits 0.
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef VL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AccessControl.h"
#include "AccessPolicy.h"
#include "AllowList.h"
#include "ComponentHost.h"
#include "Config.h"
#include "Consent.h"
#include "HttpTest.h"
#include "Log.h"
#include "ResourceLimits.h"
#include "Tools.h"
#include "VLComponentService.h"
#include "WebServer.h"

#ifndef VL_VERSION
#define VL_VERSION "0"
#endif

namespace {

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
          "usage: %s [OPTION]...\n"
          "Runs the component service: HTTP and WebSocket on 127.0.0.1:7999 unless\n"
          "configured otherwise, pages from ./web beside the executable, library\n"
          "components <name>.so beside it and process components in ./components.\n"
          "\n"
          "  --listen ADDR         PORT, :PORT or IP:PORT (0.0.0.0:PORT: every IPv4\n"
          "                        interface); port 0 takes a free port. The address\n"
          "                        bound is printed as \"listening on IP:PORT\"\n"
          "  --allow-origin ORIGIN a web origin allowed to call components, such as\n"
          "                        http://intranet.example:8080 (repeatable)\n"
          "  --config FILE         read only this settings file\n"
          "  --log-level LEVEL     trace, debug, info, warn or error\n"
          "  --log-dir DIR         folder of the dated log files; - for standard error\n"
          "  --help                this text\n"
          "  --version             the version\n"
          "\n"
          "Settings files: %s, then\n"
          "$XDG_CONFIG_HOME/componentservice/componentservice.conf (default\n"
          "~/.config/...); options given here replace their values.\n"
          "Unknown arguments are reported and ignored.\n",
          prog, Config::kSystemFile);
}

// The command line: options that name a settings key, and the rest.
struct CommandLine {
  std::string configFile;                                      // --config
  std::vector<std::pair<const char *, std::string>> settings;  // "section.key" order kept
  bool exitNow = false;
  int exitStatus = 0;
};

CommandLine ParseCommandLine(int argc, char **argv) {
  enum { kListen = 256, kAllowOrigin, kConfig, kLogLevel, kLogDir, kVersion };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {"listen", required_argument, nullptr, kListen},
      {"allow-origin", required_argument, nullptr, kAllowOrigin},
      {"config", required_argument, nullptr, kConfig},
      {"log-level", required_argument, nullptr, kLogLevel},
      {"log-dir", required_argument, nullptr, kLogDir},
      {nullptr, 0, nullptr, 0},
  };
  CommandLine cl;
  opterr = 0;  // our own texts below
  int c;
  while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'h':
        PrintUsage(stdout, argv[0]);
        cl.exitNow = true;
        return cl;
      case kVersion:
        printf("componentservice %s\n", VL_VERSION);
        cl.exitNow = true;
        return cl;
      case kListen:
        cl.settings.emplace_back("service.listen", optarg);
        break;
      case kAllowOrigin:
        cl.settings.emplace_back("service.allowed_origins", optarg);
        break;
      case kConfig:
        cl.configFile = optarg;
        break;
      case kLogLevel:
        cl.settings.emplace_back("service.log_level", optarg);
        break;
      case kLogDir:
        cl.settings.emplace_back("service.log_dir", optarg);
        break;
      case ':':
        fprintf(stderr, "componentservice: %s needs a value\n", argv[optind - 1]);
        PrintUsage(stderr, argv[0]);
        cl.exitNow = true;
        cl.exitStatus = 2;
        return cl;
      default:
        // Desktop launchers may pass arguments of their own: note and go on.
        fprintf(stderr, "componentservice: ignoring unknown argument: %s\n", argv[optind - 1]);
        break;
    }
  }
  for (int i = optind; i < argc; ++i)
    fprintf(stderr, "componentservice: ignoring unknown argument: %s\n", argv[i]);
  return cl;
}

// Reads the settings files and applies the command line over them. False
// with a message on standard error.
bool LoadSettings(const CommandLine &cl, Config *config) {
  std::string error;
  if (!config->Load(cl.configFile, &error)) {
    fprintf(stderr, "componentservice: %s\n", error.c_str());
    return false;
  }
  for (const auto &s : cl.settings) {
    std::string name = s.first;
    size_t dot = name.find('.');
    if (!config->Set(name.substr(0, dot), name.substr(dot + 1), s.second, &error)) {
      fprintf(stderr, "componentservice: command line: %s\n", error.c_str());
      return false;
    }
  }
  // Programs the service starts (the updater) read the same explicit file.
  if (!cl.configFile.empty()) setenv(Config::kEnvFile, cl.configFile.c_str(), 1);
  return true;
}

// Tells systemd (a Type=notify unit) how the service is doing. Without
// NOTIFY_SOCKET, as when started by hand, there is nobody to tell. The
// library is loaded for the moment it is needed and let go: linked, it and
// the six libraries it depends on would stay resident (some 900 KiB, a fifth
// of an idle service) for two datagrams in the service's life.
void NotifyServiceManager(const char *state) {
#ifdef VL_HAVE_SYSTEMD
  if (getenv("NOTIFY_SOCKET") == nullptr) return;
  void *lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  auto notify = lib ? reinterpret_cast<decltype(&sd_notify)>(dlsym(lib, "sd_notify")) : nullptr;
  if (notify == nullptr || notify(0, state) <= 0) {
    LogLog(CLogger::LOG_LEVEL_WARN, "cannot tell the service manager \"%s\"%s%s", state,
           lib ? "" : ": ", lib ? "" : dlerror());
  }
  if (lib) dlclose(lib);
#else
  (void)state;
#endif
}

// Splits a bound "IP:PORT".
void SplitAddress(const std::string &bound, std::string *ip, int *port) {
  size_t colon = bound.rfind(':');
  *ip = bound.substr(0, colon);
  *port = colon == std::string::npos ? 0 : atoi(bound.c_str() + colon + 1);
}

// The address a person opens in a browser for the bound address.
std::string BrowserUrl(std::string ip, int port) {
  if (ip == "0.0.0.0" || ip.empty()) ip = "127.0.0.1";
  return "http://" + ip + ":" + std::to_string(port) + "/";
}

// Says once at start who may call: on standard output and in the log.
void AnnounceAccess(const AccessPolicy &policy, const Consent &consent,
                    const AllowList &allowList) {
  const std::string hosts = policy.DescribeHosts();
  const std::string origins = policy.DescribeOrigins();
  const char *others =
      consent.Available() ? "asked to the user" : "refused (no graphical session to ask in)";
  printf("allowed hosts: %s\n", hosts.c_str());
  printf("allowed origins: %s; origins the user allowed: %s; other origins: %s\n", origins.c_str(),
         allowList.Path().empty() ? "(none)" : allowList.Path().c_str(), others);
  LogLog(CLogger::LOG_LEVEL_INFO, "allowed hosts: %s", hosts.c_str());
  LogLog(CLogger::LOG_LEVEL_INFO, "allowed origins: %s; user's list %s; other origins: %s",
         origins.c_str(), allowList.Path().c_str(), others);
  if (policy.AnyOrigin()) {
    fprintf(stderr,
            "componentservice: warning: allowed_origins holds \"*\": every web site "
            "the user visits may run components\n");
    LogLog(CLogger::LOG_LEVEL_WARN,
           "allowed_origins holds \"*\": every web site may run components");
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Library components run in hosts started from this same executable.
  if (IsComponentHostInvocation(argc, argv)) return RunComponentHost(argc, argv);

  CommandLine cl = ParseCommandLine(argc, argv);
  if (cl.exitNow) return cl.exitStatus;
  Config config;
  if (!LoadSettings(cl, &config)) return 2;
  const std::string addr = config.String("service", "listen");
  const std::vector<std::string> allowedHosts = config.List("service", "allowed_hosts");
  const std::vector<std::string> allowedOrigins = config.List("service", "allowed_origins");
  AccessPolicy policy;
  std::string error;
  // Checked before anything starts; set again once the port is known.
  if (!policy.Configure("127.0.0.1", 0, allowedHosts, allowedOrigins, &error)) {
    fprintf(stderr, "componentservice: %s\n", error.c_str());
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
  CLogger *logger = CLogger::Instance();
  logger->SetLogLevelByName(config.String("service", "log_level"));  // a word Config checked
  logger->SetLogOutput(
      config.String("service", "log_dir"),
      static_cast<int>(config.Integer("service", "log_keep_days")),
      static_cast<unsigned long long>(config.Integer("service", "log_max_file_bytes")));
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
  mg_limits limits{};
  limits.header_timeout = static_cast<double>(config.Integer("limits", "header_timeout_seconds"));
  limits.body_timeout = static_cast<double>(config.Integer("limits", "body_timeout_seconds"));
  limits.idle_timeout = static_cast<double>(config.Integer("limits", "idle_timeout_seconds"));
  limits.max_connections =
      ConnectionCap(RaiseDescriptorLimit(), config.Integer("limits", "max_connections"));
  limits.max_buffered = static_cast<size_t>(config.Integer("limits", "max_buffered_bytes"));
  server->SetLimits(limits);
  printf("my name=%s\n", GetProcessName().c_str());
  printf("my path=%s\n", GetProcessDir().c_str());

  CHttpTest httpTest;
  CVLComponentService componentService;
  componentService.SetCallTimeoutSeconds(
      static_cast<int>(config.Integer("components", "timeout_seconds")));
  server->RegisterHttpHandler(&httpTest);
  server->RegisterHttpHandler(static_cast<IHttpHandler *>(&componentService));
  server->RegisterWebsocketHandler(static_cast<IWebsocketHandler *>(&componentService));

  if (!server->Listen(&error)) {
    fprintf(stderr, "cannot listen on %s: %s\n", addr.c_str(), error.c_str());
    LogLog(CLogger::LOG_LEVEL_ERROR, "cannot listen on %s: %s", addr.c_str(), error.c_str());
    server->Close();
    CLogger::Release();
    return 1;
  }
  g_wakeFd = server->CreateWakeupFd();

  std::string boundIp;
  int boundPort = 0;
  SplitAddress(server->BoundAddress(), &boundIp, &boundPort);
  policy.Configure(boundIp, boundPort, allowedHosts, allowedOrigins, &error);
  const std::string userDir = Config::UserDir();
  AllowList allowList(userDir.empty() ? "" : userDir + "/" + kAllowListFileName);
  Consent consent(&allowList, GetProcessDir() + "/" + Consent::kProgramName);
  consent.SetTimeoutSeconds(static_cast<int>(config.Integer("service", "consent_timeout_seconds")));
  consent.Attach(server->Manager());
  AccessControl gate(&policy, server.get(), &allowList, &consent);
  server->SetRequestGate(&gate);

  printf("listening on %s\n", server->BoundAddress().c_str());
  LogLog(CLogger::LOG_LEVEL_INFO, "listening on %s", server->BoundAddress().c_str());
  AnnounceAccess(policy, consent, allowList);
  printf("open %s in a browser\n", BrowserUrl(boundIp, boundPort).c_str());
  fflush(stdout);
  NotifyServiceManager("READY=1");
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  server->Run(&g_stop);

  LogLog(CLogger::LOG_LEVEL_INFO, "stopping on signal\n");
  NotifyServiceManager("STOPPING=1");
  // Hosts and process components first (their segments with them), while
  // the connections that watch them still exist.
  componentService.Shutdown();
  consent.Shutdown();
  server->Close();
  server->SetRequestGate(nullptr);
  if (g_wakeFd >= 0) {
    int fd = g_wakeFd;
    g_wakeFd = -1;
    close(fd);
  }
  CLogger::Release();
  return 0;
}
