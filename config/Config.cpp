/*
 * Reads settings from INI text through inih into a map keyed "section.key", checking each entry
 * against a fixed table that gives every known key its type, default and range. Load picks which
 * files to read, and LoadFile and LoadString pass each entry through ConfigIniHandler to Store.
 * Set calls Store directly, with the command line as the source. Store refuses unknown keys and
 * values of the wrong type, and it joins list words when the same source gave the key before. The
 * getters fall back to the table's default and abort for any key the table lacks.
 */
#include "Config.h"

#include <errno.h>
#include <ini.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char Config::kSystemFile[] = "/etc/componentservice/componentservice.conf";
const char Config::kEnvFile[] = "COMPONENTSERVICE_CONFIG";

namespace {

enum class Type { kString, kList, kInteger, kChoice };

// One known key. Integers are decimal digits only, within [min, max]; a
// choice is one of the space-separated words of `choices`.
struct KeyInfo {
  const char *section;
  const char *key;
  Type type;
  const char *defaultValue;
  long long min;
  long long max;
  const char *choices;
};

// The largest long long, so such a key has no upper bound beyond what ParseInteger accepts.
const long long kNoLimit = 0x7fffffffffffffffLL;

// Every key of every program; the commented example file
// (packaging/componentservice.conf) documents each.
const KeyInfo kKeys[] = {
    {"service", "listen", Type::kString, "127.0.0.1:7999", 0, 0, nullptr},
    {"service", "allowed_origins", Type::kList, "", 0, 0, nullptr},
    {"service", "allowed_hosts", Type::kList, "", 0, 0, nullptr},
    {"service", "consent_timeout_seconds", Type::kInteger, "60", 1, 3600, nullptr},
    {"service", "log_level", Type::kChoice, "info", 0, 0, "trace debug info warn error"},
    {"service", "log_dir", Type::kString, "", 0, 0, nullptr},
    {"service", "log_keep_days", Type::kInteger, "14", 0, 36500, nullptr},
    {"service", "log_max_file_bytes", Type::kInteger, "67108864", 4096, kNoLimit, nullptr},
    {"limits", "header_timeout_seconds", Type::kInteger, "30", 0, 86400, nullptr},
    {"limits", "body_timeout_seconds", Type::kInteger, "30", 0, 86400, nullptr},
    {"limits", "idle_timeout_seconds", Type::kInteger, "60", 0, 86400, nullptr},
    {"limits", "max_connections", Type::kInteger, "0", 0, 10000000, nullptr},
    {"limits", "max_buffered_bytes", Type::kInteger, "268435456", 65536, kNoLimit, nullptr},
    {"components", "timeout_seconds", Type::kInteger, "0", 0, 31536000, nullptr},
    {"updater", "public_keys", Type::kList, "", 0, 0, nullptr},
    {"updater", "update_hosts", Type::kList, "", 0, 0, nullptr},
    {"updater", "manifest_timeout_seconds", Type::kInteger, "30", 1, 86400, nullptr},
    {"updater", "package_timeout_seconds", Type::kInteger, "600", 1, 604800, nullptr},
    {"updater", "max_package_bytes", Type::kInteger, "2147483648", 1, kNoLimit, nullptr},
};

// Kept apart from file indices (0 and up) and from Value's initial -1, so command-line values
// never count as coming from a file.
const int kCommandLine = -2;

const KeyInfo *FindKey(const std::string &section, const std::string &key) {
  for (const KeyInfo &k : kKeys)
    if (section == k.section && key == k.key) return &k;
  return nullptr;
}

// Lets Store tell an unknown key in a known section apart from an unknown section.
bool KnownSection(const std::string &section) {
  for (const KeyInfo &k : kKeys)
    if (section == k.section) return true;
  return false;
}

// Getters name keys in code, so a miss here means a key is missing from kKeys, not a bad file;
// aborting makes that visible at once.
const KeyInfo &MustFindKey(const char *section, const char *key) {
  const KeyInfo *k = FindKey(section, key);
  if (k == nullptr) {
    fprintf(stderr, "config: no key [%s] %s in the table\n", section, key);
    abort();
  }
  return *k;
}

// Decimal digits only: no sign, no blanks, no suffix, no overflow.
bool ParseInteger(const std::string &text, long long *out) {
  if (text.empty() || text.size() > 19) return false;
  long long v = 0;
  // Each character must be a digit: "007" gives 7, while "-1", " 5" and "5k" fail at their first
  // non-digit.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Split on blanks by hand: a string stream would pull in the locale
// machinery, some 700 KiB of resident pages for a service that idles.
std::vector<std::string> Words(const std::string &text) {
  static const char kBlanks[] = " \t\r\n\v\f";
  std::vector<std::string> words;
  size_t b = text.find_first_not_of(kBlanks);
  // Example: " a  b" finds b=1 and e=2 and pushes "a", then b=4 and e=npos and pushes "b"; the
  // search from npos gives npos, which ends the loop.
  while (b != std::string::npos) {
    size_t e = text.find_first_of(kBlanks, b);
    words.push_back(text.substr(b, e == std::string::npos ? e : e - b));
    b = text.find_first_not_of(kBlanks, e);
  }
  return words;
}

bool CheckValue(const KeyInfo &k, const std::string &value, std::string *reason) {
  switch (k.type) {
    case Type::kString:
    case Type::kList:
      return true;
    case Type::kInteger: {
      long long v = 0;
      if (!ParseInteger(value, &v)) {
        *reason = "\"" + value + "\" is not a whole number";
        return false;
      }
      if (v < k.min || v > k.max) {
        *reason = "\"" + value + "\" is out of range " + std::to_string(k.min) + ".." +
                  std::to_string(k.max);
        return false;
      }
      return true;
    }
    // Exact, case-sensitive match, so log_level "Info" is refused.
    case Type::kChoice:
      for (const std::string &w : Words(k.choices))
        if (w == value) return true;
      *reason = "\"" + value + "\" is not one of: " + k.choices;
      return false;
  }
  return false;
}

// inih hands one file's entries to this handler.
struct ParseState {
  Config *config;
  // Index of this file in filesRead_, which Store records as Value.source.
  int source;
  std::string reason;  // why the first refused entry was refused
};

}  // namespace

// inih callback: 1 to go on, 0 to have ini_parse report the line as an error.
int ConfigIniHandler(void *user, const char *section, const char *name, const char *value) {
  ParseState *st = static_cast<ParseState *>(user);
  std::string reason;
  if (!st->config->Store(section, name, value, st->source, &reason)) {
    // inih reports the line of the first failed entry, so only the first reason is kept to match
    // that line.
    if (st->reason.empty()) st->reason = reason;
    return 0;
  }
  return 1;
}

bool Config::Store(const std::string &section, const std::string &key, const std::string &value,
                   int source, std::string *reason) {
  const KeyInfo *k = FindKey(section, key);
  // Three texts: an unknown key in a known section, a key before any [section] (empty section
  // name), or an unknown section.
  if (k == nullptr) {
    *reason = KnownSection(section) ? "unknown key \"" + key + "\" in [" + section + "]"
              : section.empty()     ? "key \"" + key + "\" outside of any [section]"
                                    : "unknown section [" + section + "] (key \"" + key + "\")";
    return false;
  }
  if (!CheckValue(*k, value, reason)) {
    *reason = "[" + section + "] " + key + ": " + *reason;
    return false;
  }
  // Reached only after both checks pass, so a refused entry never adds a map entry; a new entry
  // starts with source -1, which no caller passes.
  Value &v = values_[section + "." + key];
  // Example: file 0 gives allowed_hosts "a b" and then "c", giving "a b c"; file 1 then gives "d",
  // giving "d".
  if (k->type == Type::kList && v.source == source) {
    // Another line for a list within the same file (or command line) adds.
    for (const std::string &w : Words(value)) v.text += (v.text.empty() ? "" : " ") + w;
  } else if (k->type == Type::kList) {
    v.text.clear();
    for (const std::string &w : Words(value)) v.text += (v.text.empty() ? "" : " ") + w;
  } else {
    // Strings, integers and choices are stored verbatim, and a later line replaces an earlier one
    // even within the same file.
    v.text = value;
  }
  v.source = source;
  return true;
}

bool Config::LoadFile(const std::string &path, bool mustExist, std::string *error) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    // Only a missing path is skipped; other failures, such as a permission error, fail even for
    // optional files, and a skipped file is not recorded in filesRead_.
    if (!mustExist && (errno == ENOENT || errno == ENOTDIR)) return true;
    *error = path + ": " + strerror(errno);
    return false;
  }
  // The source is the index at which this path is about to be pushed.
  ParseState st{this, static_cast<int>(filesRead_.size()), ""};
  filesRead_.push_back(path);
  // 0 on success, the line of the first error when positive, negative when inih could not read the
  // file.
  int line = ini_parse_file(f, ConfigIniHandler, &st);
  fclose(f);
  if (line == 0) return true;
  if (line < 0) {
    *error = path + ": cannot be read";
    return false;
  }
  *error = path + ":" + std::to_string(line) + ": " +
           (st.reason.empty() ? std::string("not a \"key = value\" line or [section]") : st.reason);
  return false;
}

bool Config::LoadString(const std::string &text, const std::string &name, std::string *error) {
  // The text counts as one more source, so list keys restart from its own lines.
  ParseState st{this, static_cast<int>(filesRead_.size()), ""};
  filesRead_.push_back(name);
  int line = ini_parse_string(text.c_str(), ConfigIniHandler, &st);
  if (line == 0) return true;
  *error = name + ":" + std::to_string(line) + ": " +
           (st.reason.empty() ? std::string("not a \"key = value\" line or [section]") : st.reason);
  return false;
}

bool Config::LoadDefaultFiles(const std::string &systemFile, std::string *error) {
  // A failing system file stops loading before the user's file is tried.
  if (!LoadFile(systemFile, false, error)) return false;
  std::string user = UserFile();
  return user.empty() || LoadFile(user, false, error);
}

bool Config::Load(const std::string &explicitFile, std::string *error) {
  // An explicit file, from the argument or the environment, is read instead of the default files,
  // not on top of them.
  if (!explicitFile.empty()) return LoadFile(explicitFile, true, error);
  const char *env = getenv(kEnvFile);
  if (env != nullptr && *env != '\0') return LoadFile(env, true, error);
  return LoadDefaultFiles(kSystemFile, error);
}

bool Config::Set(const std::string &section, const std::string &key, const std::string &value,
                 std::string *error) {
  std::string reason;
  // With source -2, the first Set of a list replaces the files' words, and later Sets add to it.
  if (Store(section, key, value, kCommandLine, &reason)) return true;
  *error = reason;
  return false;
}

std::string Config::String(const char *section, const char *key) const {
  const KeyInfo &k = MustFindKey(section, key);
  auto it = values_.find(std::string(section) + "." + key);
  // The default is used only when no source stored the key.
  return it == values_.end() ? k.defaultValue : it->second.text;
}

long long Config::Integer(const char *section, const char *key) const {
  long long v = 0;
  ParseInteger(String(section, key), &v);  // checked when stored; defaults are valid
  return v;
}

std::vector<std::string> Config::List(const char *section, const char *key) const {
  return Words(String(section, key));
}

bool Config::IsSet(const char *section, const char *key) const {
  // Called only so that an unknown key aborts here as in the getters.
  MustFindKey(section, key);
  return values_.count(std::string(section) + "." + key) != 0;
}

std::vector<std::string> Config::KnownKeys() {
  std::vector<std::string> keys;
  // Follows kKeys' order.
  for (const KeyInfo &k : kKeys) keys.push_back(std::string(k.section) + "." + k.key);
  return keys;
}

std::string Config::UserDir() {
  const char *xdg = getenv("XDG_CONFIG_HOME");
  // The base directory specification says a relative value is invalid.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/componentservice";
  const char *home = getenv("HOME");
  // HOME is also used only when it is an absolute path; with neither variable usable, the result
  // is empty and LoadDefaultFiles skips the user's file.
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/componentservice";
  return "";
}

std::string Config::UserFile() {
  std::string dir = UserDir();
  // An empty directory gives an empty path, not a relative one.
  return dir.empty() ? "" : dir + "/componentservice.conf";
}
