// Settings files: order, types, and the error texts that name file, line and
// key.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Config.h"
#include "vltempdir.h"

namespace {

// With nothing loaded, each getter returns a built-in default, yet IsSet stays false, so IsSet
// tells an explicit setting apart from a default.
TEST(Config, DefaultsWithoutFiles) {
  Config c;
  EXPECT_EQ(c.String("service", "listen"), "127.0.0.1:7999");
  EXPECT_EQ(c.Integer("limits", "header_timeout_seconds"), 30);
  EXPECT_TRUE(c.List("service", "allowed_origins").empty());
  EXPECT_FALSE(c.IsSet("service", "listen"));
}

TEST(Config, ReadsTypedValuesAndListsOverSeveralLines) {
  Config c;
  std::string error;
  // One text covers both comment styles, an inline comment after a value and a list key given on
  // two lines, so all of these rules are checked in a single load.
  ASSERT_TRUE(
      c.LoadString("; comment\n# comment\n[service]\nlisten = 0.0.0.0:8000\n"
                   "allowed_origins = http://a.example  https://b.example\n"
                   "allowed_origins = http://c.example\n"
                   "[components]\ntimeout_seconds = 12 ; inline comment\n",
                   "t.conf", &error))
      << error;
  EXPECT_EQ(c.String("service", "listen"), "0.0.0.0:8000");
  // Repeated allowed_origins lines add to one list: two space-separated items from the first line
  // and one from the second give three, in file order.
  EXPECT_EQ(
      c.List("service", "allowed_origins"),
      (std::vector<std::string>{"http://a.example", "https://b.example", "http://c.example"}));
  // "12 ; inline comment" reads as 12, so the text from the semicolon on is dropped before the
  // whole-number check.
  EXPECT_EQ(c.Integer("components", "timeout_seconds"), 12);
  EXPECT_TRUE(c.IsSet("service", "listen"));
}

TEST(Config, ErrorsNameFileLineAndKey) {
  struct Case {
    const char *text;
    const char *error;
  } cases[] = {
      {"[service]\nlisten = x\nlistne = y\n", "t.conf:3: unknown key \"listne\" in [service]"},
      {"[servise]\nlisten = x\n", "t.conf:2: unknown section [servise] (key \"listen\")"},
      {"listen = x\n", "t.conf:1: key \"listen\" outside of any [section]"},
      {"[limits]\n\nidle_timeout_seconds = 5s\n",
       "t.conf:3: [limits] idle_timeout_seconds: \"5s\" is not a whole number"},
      {"[limits]\nidle_timeout_seconds = -1\n",
       "t.conf:2: [limits] idle_timeout_seconds: \"-1\" is not a whole number"},
      {"[limits]\nidle_timeout_seconds = 99999999999999999999\n",
       "t.conf:2: [limits] idle_timeout_seconds: \"99999999999999999999\" is not a whole number"},
      {"[limits]\nidle_timeout_seconds = 86401\n",
       "t.conf:2: [limits] idle_timeout_seconds: \"86401\" is out of range 0..86400"},
      {"[service]\nlog_level = loud\n",
       "t.conf:2: [service] log_level: \"loud\" is not one of: trace debug info warn error"},
      {"[service]\njust words\n", "t.conf:2: not a \"key = value\" line or [section]"},
  };
  // A fresh Config per case, so keys read by one case cannot change the next.
  for (const Case &tc : cases) {
    Config c;
    std::string error;
    EXPECT_FALSE(c.LoadString(tc.text, "t.conf", &error)) << tc.text;
    EXPECT_EQ(error, tc.error) << tc.text;
  }
}

// The user file names only allowed_origins, so listen and idle_timeout_seconds keep the system
// file's values, while the list is replaced, not extended, by b.example.
TEST(Config, UserFileReplacesSystemFileKeyByKey) {
  TempDir dir("vlconfig-");
  std::string sys = dir.Write("etc/cs.conf",
                              "[service]\nlisten = 0.0.0.0:1\nallowed_origins = http://a.example\n"
                              "[limits]\nidle_timeout_seconds = 5\n");
  dir.Write("xdg/componentservice/componentservice.conf",
            "[service]\nallowed_origins = http://b.example\n");
  setenv("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str(), 1);
  Config c;
  std::string error;
  ASSERT_TRUE(c.LoadDefaultFiles(sys, &error)) << error;
  // Unset right after loading so the temporary folder does not leak into later tests.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(c.String("service", "listen"), "0.0.0.0:1");
  EXPECT_EQ(c.List("service", "allowed_origins"), std::vector<std::string>{"http://b.example"});
  EXPECT_EQ(c.Integer("limits", "idle_timeout_seconds"), 5);
  EXPECT_EQ(c.FilesRead().size(), 2u);
}

TEST(Config, ExplicitFileIsReadAloneAndMustExist) {
  TempDir dir("vlconfig-");
  std::string own = dir.Write("own.conf", "[service]\nlisten = 127.0.0.1:0\n");
  dir.Write("xdg/componentservice/componentservice.conf", "[service]\nlisten = 0.0.0.0:9\n");
  setenv("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str(), 1);
  Config c;
  std::string error;
  ASSERT_TRUE(c.Load(own, &error)) << error;
  EXPECT_EQ(c.String("service", "listen"), "127.0.0.1:0");
  EXPECT_EQ(c.FilesRead(), std::vector<std::string>{own});

  // Programs started by the service find the same file through the environment.
  setenv(Config::kEnvFile, own.c_str(), 1);
  Config child;
  // An empty path makes Load use the file named by the Config::kEnvFile variable.
  ASSERT_TRUE(child.Load("", &error)) << error;
  EXPECT_EQ(child.FilesRead(), std::vector<std::string>{own});
  unsetenv(Config::kEnvFile);
  unsetenv("XDG_CONFIG_HOME");

  Config missing;
  EXPECT_FALSE(missing.Load(dir.path() + "/nope.conf", &error));
  // The error is the path followed by the system's reason text.
  EXPECT_EQ(error, dir.path() + "/nope.conf: No such file or directory");
}

TEST(Config, CommandLineReplacesFilesAndRepeatsAdd) {
  Config c;
  std::string error;
  ASSERT_TRUE(c.LoadString("[service]\nallowed_origins = http://file.example\n", "t", &error));
  // The first Set replaces the list read from the file and the second appends, giving one and two
  // without file.example.
  ASSERT_TRUE(c.Set("service", "allowed_origins", "http://one.example", &error));
  ASSERT_TRUE(c.Set("service", "allowed_origins", "http://two.example", &error));
  EXPECT_EQ(c.List("service", "allowed_origins"),
            (std::vector<std::string>{"http://one.example", "http://two.example"}));
  EXPECT_FALSE(c.Set("service", "log_level", "chatty", &error));
  // Set checks a value like the loader does, but its error has no file:line prefix.
  EXPECT_EQ(error, "[service] log_level: \"chatty\" is not one of: trace debug info warn error");
}

// The commented example installed for administrators names every key, in
// its section, with a value of the right type: uncommented, it loads.
TEST(Config, ExampleFileDocumentsEveryKey) {
  std::ifstream in(VL_SOURCE_DIR "/packaging/componentservice.conf");
  std::string text, line, section;
  std::set<std::string> documented;
  const std::regex commentedKey("^#([a-z_]+) =.*");
  std::smatch m;
  while (std::getline(in, line)) {
    // A line starting with "[" sets the current section to the text before "]", e.g. "[limits]"
    // gives "limits".
    if (line.rfind("[", 0) == 0) section = line.substr(1, line.find(']') - 1);
    // A "#key = value" line counts as documented under section.key and loses its "#", so the
    // rebuilt text is the example with every key uncommented; other "#" lines stay comments.
    if (std::regex_match(line, m, commentedKey)) {
      documented.insert(section + "." + m[1].str());
      line = line.substr(1);
    }
    text += line + "\n";
  }
  std::vector<std::string> known = Config::KnownKeys();
  // The documented set must equal KnownKeys exactly: a key missing from the example and a key the
  // code no longer knows both fail.
  EXPECT_EQ(documented, std::set<std::string>(known.begin(), known.end()));
  Config c;
  std::string error;
  // Loading the uncommented text shows that each example value has the right type for its key.
  EXPECT_TRUE(c.LoadString(text, "example", &error)) << error;
}

}  // namespace
