// The component dispatcher run for real: the sample components stand beside
// this test program (library components) and in components/ (process
// components), where the dispatcher looks for them.
#include "VLComponentService.h"

#include <cjson/cJSON.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ComponentHost.h"
#include "HttpTest.h"
#include "Log.h"
#include "ShareMem.h"
#include "Tools.h"
#include "WebServer.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct JsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Runs one request as the HTTP path does (no progress callback).
std::string Invoke(const std::string &request) {
  CVLComponentService service;
  std::string reply;
  service.CompenentInvoke(request.c_str(), nullptr, false, reply);
  return reply;
}

Json Parse(const std::string &reply) {
  Json j(cJSON_Parse(reply.c_str()));
  EXPECT_TRUE(j) << "reply is not JSON: " << reply;
  return j;
}

int Code(const cJSON *r) {
  return cJSON_GetObjectItem(r, "code")->valueint;
}
std::string Msg(const cJSON *r) {
  return cJSON_GetStringValue(cJSON_GetObjectItem(r, "msg"));
}
const cJSON *Data(const cJSON *r) {
  return cJSON_GetObjectItemCaseSensitive(r, "return_data");
}

// Each process test runs its own copy of the sample process component: the
// segment keys derive from the program file, and tests may run in parallel.
std::string g_procName = "vlproc";

std::string ProcessPath() {
  return GetProcessDir() + "/components/" + g_procName;
}

// A process request for the sample process component.
std::string ExeRequest(const std::string &params) {
  Json req(cJSON_CreateObject());
  cJSON_AddStringToObject(req.get(), "action", "exe");
  cJSON_AddStringToObject(req.get(), "component", g_procName.c_str());
  cJSON_AddStringToObject(req.get(), "params", params.c_str());
  char *text = cJSON_PrintUnformatted(req.get());
  std::string s = text;
  cJSON_free(text);
  return s;
}

class ExeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    g_procName =
        std::string("vlproc_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string dir = GetProcessDir() + "/components/";
    std::filesystem::copy_file(dir + "vlproc", dir + g_procName,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    unlink(ProcessPath().c_str());
    g_procName = "vlproc";
  }
};

struct FailureCase {
  const char *request;
  const char *msg;
};

// Every refused or failed request: "code" 1, the given "msg", no "return_data".
TEST(CompenentInvoke, FailuresCarryTheirMessage) {
  const FailureCase cases[] = {
      {"not json", "params error"},
      {"", "params error"},
      {"[1,2]", "params error"},
      {R"({"action":"so"})", "params error"},
      {R"({"component":"vlecho"})", "params error"},
      {R"({"action":1,"component":"vlecho"})", "params error"},
      {R"({"action":"so","component":["vlecho"]})", "params error"},
      {R"({"action":"exe","component":"vlproc"})", "params error"},
      {R"({"action":"exe","component":"vlproc","params":7})", "params error"},
      // Names that would leave the component folders.
      {R"({"action":"so","component":"../run/vlecho"})", "params error"},
      {R"({"action":"so","component":"/usr/lib/x86_64-linux-gnu/libc"})", "params error"},
      {R"({"action":"exe","component":"a/../../x","params":""})", "params error"},
      {R"({"action":"exe","component":"..","params":""})", "params error"},
      {R"({"action":"so","component":""})", "params error"},
      {R"({"action":"so","component":"vlecho\u0000/../x"})", "params error"},
      // Action texts are case-sensitive: nothing runs.
      {R"({"action":"DLL","component":"vlecho"})", ""},
      {R"({"action":"run","component":"vlecho"})", ""},
      {R"({"action":"so","component":"nosuch"})", "动态库加载失败:nosuch"},
      {R"({"action":"so","component":"vlnoentry"})", "未找到入口函数"},
      {R"({"action":"so","component":"vlecho","params":"fail"})", "failed as asked"},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.request);
    Json r = Parse(Invoke(c.request));
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(r.get()), 1);
    EXPECT_EQ(Msg(r.get()), c.msg);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r.get(), "rsp_type")), "return");
    EXPECT_EQ(Data(r.get()), nullptr);
  }
}

// Names that stay inside their folder are not refused, sub-folders included:
// the name is used as written.
TEST(CompenentInvoke, PlainSubFolderNamesReachTheirComponents) {
  namespace fs = std::filesystem;
  const std::string dir = GetProcessDir();
  const std::string sub = "sub_" + std::to_string(getpid());
  fs::create_directories(dir + "/" + sub);
  fs::create_directories(dir + "/components/" + sub);
  fs::copy_file(dir + "/vlecho.so", dir + "/" + sub + "/vlecho.so");
  fs::copy_file(dir + "/components/vlproc", dir + "/components/" + sub + "/vlproc");

  const struct {
    const char *action;
    std::string name;
  } cases[] = {
      {"so", sub + "/vlecho"},
      {"dll", "./" + sub + "/vlecho"},
      {"exe", sub + "/vlproc"},
      {"exe", "./" + sub + "//vlproc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Json req(cJSON_CreateObject());
    cJSON_AddStringToObject(req.get(), "action", c.action);
    cJSON_AddStringToObject(req.get(), "component", c.name.c_str());
    cJSON_AddStringToObject(req.get(), "params", "");
    char *text = cJSON_PrintUnformatted(req.get());
    Json r = Parse(Invoke(text));
    cJSON_free(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(r.get()), 0) << Msg(r.get());
    if (strcmp(c.action, "exe") == 0) {
      EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(Data(r.get()), "argv0")), "vlproc");
      EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(Data(r.get()), "argv1")),
                dir + "/components/" + c.name);
    }
  }
  fs::remove_all(dir + "/" + sub);
  fs::remove_all(dir + "/components/" + sub);
}

TEST(CompenentInvoke, ParamsErrorIsTheExact61ByteText) {
  const std::string expected =
      "{\n\t\"code\":\t1,\n\t\"msg\":\t\"params error\",\n\t\"rsp_type\":\t\"return\"\n}";
  EXPECT_EQ(Invoke("{"), expected);
  EXPECT_EQ(expected.size(), 61u);
}

TEST(CompenentInvoke, NullTextLeavesReplyAlone) {
  CVLComponentService service;
  std::string reply = "untouched";
  EXPECT_TRUE(service.CompenentInvoke(nullptr, nullptr, false, reply));
  EXPECT_EQ(reply, "untouched");
}

TEST(InvokeDll, EchoSeesWholeRequestAndSharesGlobalsBetweenCalls) {
  // Member names in any case; extra members reach the component; a \u escape
  // outside GB2312 comes back intact.
  const std::string request =
      R"({"ACTION":"so","Component":"vlecho","params":"x","note":"\ud83d\ude00 é 中文"})";
  // One dispatcher: its host keeps the library loaded between calls.
  CVLComponentService service;
  std::string firstReply, secondReply;
  service.CompenentInvoke(request.c_str(), nullptr, false, firstReply);
  service.CompenentInvoke(request.c_str(), nullptr, false, secondReply);
  Json first = Parse(firstReply);
  Json second = Parse(secondReply);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Code(first.get()), 0);
  EXPECT_EQ(Msg(first.get()), "success");
  const cJSON *echoed = cJSON_GetObjectItem(Data(first.get()), "request");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(echoed, "note")),
               "\xF0\x9F\x98\x80 é 中文");
  // The library stays loaded: its call counter goes on.
  int a = cJSON_GetObjectItem(Data(first.get()), "calls")->valueint;
  int b = cJSON_GetObjectItem(Data(second.get()), "calls")->valueint;
  EXPECT_EQ(b, a + 1);
}

TEST(InvokeDll, OutputThatIsNotJsonGivesNoReturnData) {
  for (const char *params : {"words", "empty"}) {
    SCOPED_TRACE(params);
    Json r = Parse(
        Invoke(std::string(R"({"action":"dll","component":"vlecho","params":")") + params + "\"}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(r.get()), 0);
    EXPECT_EQ(Msg(r.get()), "success");
    EXPECT_EQ(Data(r.get()), nullptr);
  }
}

TEST(InvokeDll, LegacyGb2312OutputIsAnsweredInUtf8) {
  Json r = Parse(Invoke(R"({"action":"so","component":"vlecho","params":"gb2312"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(r.get()), 0);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(Data(r.get()), "text")), "中文");
}

TEST(InvokeDll, OutputFillingTheWholeBufferIsReadWithinIt) {
  Json r = Parse(Invoke(R"({"action":"so","component":"vlecho","params":"fill"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(r.get()), 1);
  EXPECT_EQ(Msg(r.get()), std::string(kResultBufferSize, 'a'));
}

// No segment may stay behind under the component's keys.
void ExpectNoSegments() {
  for (int id : {kParamSegmentId, kResultSegmentId}) {
    key_t key = ftok(ProcessPath().c_str(), id);
    ASSERT_NE(key, -1);
    EXPECT_EQ(shmget(key, 0, 0), -1) << "segment " << id << " left behind";
  }
}

TEST_F(ExeProc, ChildSeesArgvAndExactParameterSegment) {
  const std::string params = "x y \xE4\xB8\xAD";  // 7 bytes, one of them a UTF-8 letter
  Json r = Parse(Invoke(ExeRequest(params)));
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(r.get()), 0);
  const cJSON *d = Data(r.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(d, "argc")->valueint, 2);
  EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(d, "argv0")), g_procName);
  EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(d, "argv1")), ProcessPath());
  EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(d, "params")), params);
  EXPECT_EQ(cJSON_GetObjectItem(d, "param_size")->valueint, 8);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(d, "param_nul")));
  ExpectNoSegments();

  Json empty = Parse(Invoke(ExeRequest("")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(cJSON_GetObjectItem(Data(empty.get()), "param_size")->valueint, 1);
  ExpectNoSegments();
}

TEST_F(ExeProc, ExitStatusAndSignalDecideTheOutcome) {
  // Non-zero exit: the result text becomes "msg".
  Json exit3 = Parse(Invoke(ExeRequest("exit=3")));
  ASSERT_TRUE(exit3);
  EXPECT_EQ(Code(exit3.get()), 1);
  EXPECT_THAT(Msg(exit3.get()), HasSubstr("\"params\":\"exit=3\""));
  EXPECT_EQ(Data(exit3.get()), nullptr);
  ExpectNoSegments();

  // Killed: a failure, named after the signal when there is no result text.
  Json killed = Parse(Invoke(ExeRequest("silent signal=9")));
  ASSERT_TRUE(killed);
  EXPECT_EQ(Code(killed.get()), 1);
  EXPECT_EQ(Msg(killed.get()), std::string(kKilledBySignal) + "9 (SIGKILL)");
  ExpectNoSegments();

  Json killedWithText = Parse(Invoke(ExeRequest("signal=15")));
  ASSERT_TRUE(killedWithText);
  EXPECT_EQ(Code(killedWithText.get()), 1);
  EXPECT_THAT(Msg(killedWithText.get()), HasSubstr("\"params\":\"signal=15\""));

  // Exit 0 without a result: success without "return_data".
  Json silent = Parse(Invoke(ExeRequest("silent")));
  ASSERT_TRUE(silent);
  EXPECT_EQ(Code(silent.get()), 0);
  EXPECT_EQ(Msg(silent.get()), "success");
  EXPECT_EQ(Data(silent.get()), nullptr);

  // A child that removes its own parameter segment (as the updater does).
  Json rmid = Parse(Invoke(ExeRequest("rmid")));
  ASSERT_TRUE(rmid);
  EXPECT_EQ(Code(rmid.get()), 0);
  ExpectNoSegments();
}

TEST_F(ExeProc, ResultTextsInEveryEncodingAndSize) {
  Json gb = Parse(Invoke(ExeRequest("gb2312")));
  ASSERT_TRUE(gb);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(Data(gb.get()), "text")), "中文");

  Json fill = Parse(Invoke(ExeRequest("fill exit=1")));
  ASSERT_TRUE(fill);
  EXPECT_EQ(Msg(fill.get()), std::string(kResultBufferSize, 'b'));
  ExpectNoSegments();
}

TEST_F(ExeProc, StaleSegmentFromACrashDoesNotBlockRequests) {
  key_t key = ftok(ProcessPath().c_str(), kResultSegmentId);
  ASSERT_NE(shmget(key, 64, IPC_CREAT | 0600), -1);
  Json r = Parse(Invoke(ExeRequest("")));
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(r.get()), 0);
  ExpectNoSegments();
}

// A segment under the component's key that someone still uses is not taken
// over: the call fails as a start failure and the segment stays as it was.
TEST_F(ExeProc, SegmentInUseUnderTheKeyIsAStartFailure) {
  key_t key = ftok(ProcessPath().c_str(), kParamSegmentId);
  int live = shmget(key, 64, IPC_CREAT | 0600);
  ASSERT_NE(live, -1);
  void *held = shmat(live, nullptr, 0);
  ASSERT_NE(held, reinterpret_cast<void *>(-1));
  Json r = Parse(Invoke(ExeRequest("")));
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(r.get()), 1);
  EXPECT_EQ(Msg(r.get()), ProcessPath() + kStartFailed);
  EXPECT_EQ(shmget(key, 0, 0), live);
  shmdt(held);
  shmctl(live, IPC_RMID, nullptr);
  ExpectNoSegments();
}

TEST_F(ExeProc, ProgramsThatCannotRunFailWithoutAChildOrWithALoggedOne) {
  Json missing = Parse(Invoke(R"({"action":"exe","component":"nosuch","params":""})"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(Code(missing.get()), 1);
  EXPECT_EQ(Msg(missing.get()), GetProcessDir() + "/components/nosuch" + kStartFailed);

  // Exists but is no program: the child logs why and ends with 127.
  if (getenv("VL_UNDER_EMULATION") != nullptr) {
    GTEST_SKIP() << "qemu-user does not report a failed exec to posix_spawn";
  }
  const std::string bogus = GetProcessDir() + "/components/notaprogram";
  {
    std::ofstream f(bogus);
    f << "not a program\n";
  }
  chmod(bogus.c_str(), 0755);
  Json r = Parse(Invoke(R"({"action":"exe","component":"notaprogram","params":""})"));
  unlink(bogus.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(r.get()), 1);
  EXPECT_EQ(Msg(r.get()), "");

  // The logger writes on its own thread: wait for the record.
  const std::string logFile =
      GetProcessDir() + "/Log/" + GetProcessName() + "__" + DateStr() + ".log";
  const std::string want = "<< ERROR >> CreateProcess failed : " + bogus + ", ";
  std::string text;
  for (int i = 0; i < 500 && text.find(want) == std::string::npos; ++i) {
    if (i > 0) usleep(20 * 1000);
    std::ifstream log(logFile);
    std::stringstream read;
    read << log.rdbuf();
    text = read.str();
  }
  EXPECT_THAT(text, HasSubstr(want));
}

// The per-call time limit ends a sleeping library's host and a program that
// does not end, answers each with kTimedOut, and leaves no segment; the
// library's next call gets a fresh host.
TEST_F(ExeProc, TimeLimitEndsHostAndChild) {
  const std::string script = std::string(VL_SOURCE_DIR) + "/tests/service/fixture_process.sh";
  std::filesystem::copy_file(script, ProcessPath(),
                             std::filesystem::copy_options::overwrite_existing);
  setenv("VL_FIXTURE_GO", "/nonexistent/never", 1);
  CVLComponentService service;
  service.SetCallTimeoutSeconds(1);
  const struct {
    std::string request;
  } cases[] = {{R"({"action":"so","component":"vlfixture","params":"sleep=30000"})"},
               {ExeRequest("")}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    std::string reply;
    service.CompenentInvoke(c.request.c_str(), nullptr, false, reply);
    Json r = Parse(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(r.get()), 1);
    EXPECT_EQ(Msg(r.get()), kTimedOut);
  }
  unsetenv("VL_FIXTURE_GO");
  ExpectNoSegments();
  std::string reply;
  service.CompenentInvoke(R"({"action":"so","component":"vlfixture","params":"count"})", nullptr,
                          false, reply);
  Json r = Parse(reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(cJSON_GetObjectItem(Data(r.get()), "calls")->valueint, 1);
}

// Where pidfds are missing, children are watched through SIGCHLD.
TEST_F(ExeProc, SignalWatchSeesChildrenEnd) {
  CVLComponentService service;
  service.Runner().SetUseSignalWatch(true);
  for (const char *params : {"", "exit=3"}) {
    std::string reply;
    service.CompenentInvoke(ExeRequest(params).c_str(), nullptr, false, reply);
    Json r = Parse(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(r.get()), params[0] ? 1 : 0);
  }
  ExpectNoSegments();
}

TEST(MakeResult, MembersInOrderAndReturnDataOnlyForWholeJson) {
  EXPECT_EQ(CVLComponentService::MakeResult(0, "success", "{\"a\":1}"),
            "{\n\t\"code\":\t0,\n\t\"msg\":\t\"success\",\n\t\"rsp_type\":\t\"return\",\n"
            "\t\"return_data\":\t{\n\t\t\"a\":\t1\n\t}\n}");
  for (const char *notJson : {"", "12 apples", "{\"a\":1} tail", "plain"}) {
    SCOPED_TRACE(notJson);
    Json r = Parse(CVLComponentService::MakeResult(0, "success", notJson));
    EXPECT_EQ(Data(r.get()), nullptr);
  }
  Json blanks = Parse(CVLComponentService::MakeResult(0, "success", " [1] \n"));
  EXPECT_TRUE(cJSON_IsArray(Data(blanks.get())));
}

TEST(MakeProcMsg, ProgressObjectInOrder) {
  EXPECT_EQ(CVLComponentService::MakeProcMsg("step 1/3"),
            "{\n\t\"code\":\t0,\n\t\"msg\":\t\"\",\n\t\"rsp_type\":\t\"process\",\n"
            "\t\"process_msg\":\t\"step 1/3\"\n}");
}

// GB2312 first, then UTF-8, then U+FFFD for what is neither. Short GB2312
// texts that are valid UTF-8 as well must come back converted.
TEST(ComponentTextToUtf8, Gb2312FirstThenUtf8ThenReplacement) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"{\"a\":\t1}\r\n\x7F", "{\"a\":\t1}\r\n\x7F"},  // all of ASCII reads as itself
      {"", ""},
      {"\xC4\xA3", "模"},                                                // GB2312; as UTF-8 "ģ"
      {"\xD6\xD0\xCE\xC4", "中文"},                                      // GB2312
      {"模", "模"},                                                      // UTF-8 (E6 A8 A1)
      {"中文", "中文"},                                                  // UTF-8
      {"ok \xF0\x9F\x98\x80 \xC3\xB1", "ok \xF0\x9F\x98\x80 \xC3\xB1"},  // "ok 😀 ñ"
      {"中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80"},                // UTF-8, beyond GB2312
      {"\xC4\xA3\xFF\xE6\xA8", "\xC4\xA3\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // mixed, neither
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // neither
      {"x\xC0", "x\xEF\xBF\xBD"},                                // truncated in both
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ComponentTextToUtf8(c.in.data(), c.in.size()), c.out) << c.in;
  }
}

// The same order for progress texts, failure texts and result data.
TEST(ComponentTextToUtf8, ProgressFailureAndResultTextsConvertGb2312First) {
  Json progress = Parse(CVLComponentService::MakeProcMsg("\xC4\xA3"));
  ASSERT_TRUE(progress);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(progress.get(), "process_msg")), "模");
  Json failure = Parse(CVLComponentService::MakeResult(1, "\xC4\xA3", ""));
  ASSERT_TRUE(failure);
  EXPECT_EQ(Msg(failure.get()), "模");
  Json result = Parse(CVLComponentService::MakeResult(0, "success", "{\"t\":\"\xC4\xA3\"}"));
  ASSERT_TRUE(result);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(Data(result.get()), "t")), "模");
}

TEST(IsValidUtf8, RefusesOverlongSurrogatesAndBeyondUnicode) {
  const struct {
    const char *text;
    bool valid;
  } cases[] = {
      {"\xC0\xAF", false},         {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xF0\x9F\x98", false}, {"\xF0\x9F\x98\x80", true},
      {"\xC2\xA9", true},          {"\x7F", true},
  };
  for (const auto &c : cases) EXPECT_EQ(IsValidUtf8(c.text, strlen(c.text)), c.valid) << c.text;
}

TEST(FormatSumReply, AnyDoubleGivesValidJson) {
  EXPECT_EQ(FormatSumReply(3.5), "{\"result\":3.500000}");
  EXPECT_EQ(FormatSumReply(0), "{\"result\":0.000000}");
  EXPECT_EQ(FormatSumReply(-2.25), "{\"result\":-2.250000}");
  std::string big = FormatSumReply(1e300);
  Json r = Parse(big);
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(r.get(), "result")->valuedouble, 1e300);
  EXPECT_THAT(big, StartsWith("{\"result\":1000000000000000052504760255204420248704468581108159"));
  EXPECT_EQ(FormatSumReply(1e308 * 10), "{\"result\":null}");
}

TEST(SubReplace, RepeatsFromTheStartAndEndsWhenReplacementHoldsTheText) {
  EXPECT_EQ(SubReplace("a-b-c", "-", "+"), "a+b+c");
  EXPECT_EQ(SubReplace("aaab", "ab", "b"), "b");  // occurrences formed by a replacement
  EXPECT_EQ(SubReplace("x.y", ".", ".."), "x..y");
  EXPECT_EQ(SubReplace("abc", "", "z"), "abc");
}

TEST(CWebServerPaths, SecondRegistrationOfAPathIsRefused) {
  CWebServer server;
  auto fn = [](std::string, mg_connection *, http_message *, std::string &) { return true; };
  EXPECT_TRUE(server.RegisterHttpHandler("/x", fn));
  EXPECT_FALSE(server.RegisterHttpHandler("/x", fn));
}

}  // namespace

// Library components run in hosts started from this very program.
int main(int argc, char **argv) {
  if (IsComponentHostInvocation(argc, argv)) return RunComponentHost(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
