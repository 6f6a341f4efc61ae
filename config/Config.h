// Config: the settings of the service and of the programs it starts (the
// updater, the consent prompt), read from INI files with Debian's inih.
//
// Files, read in this order, each key of a later file replacing the same key
// of an earlier one:
//   /etc/componentservice/componentservice.conf            (the administrator's)
//   $XDG_CONFIG_HOME/componentservice/componentservice.conf (the user's;
//                                          XDG_CONFIG_HOME defaults to ~/.config)
// A file that does not exist is skipped. An explicit file (the service's
// `--config FILE`, or kEnvFile in the environment of a program the service
// started with one) is read alone and must exist.
//
// Every section and key must be one of the table in Config.cpp, and every
// value must have its key's type; anything else fails loading with a text
// naming the file, the line and the key. Values given on the command line
// are set after loading and replace the files' values.
//
// A list is a space-separated value; within one file a list key may be given
// on several lines (each adds its words), a later file replaces it whole.
//
// Ownership: a Config is a plain value; nothing in it refers to the files
// after loading. Not thread-safe for writing; reading from several threads
// after loading is fine.
#ifndef VLCONFIG_CONFIG_H
#define VLCONFIG_CONFIG_H

#include <map>
#include <string>
#include <vector>

class Config {
 public:
  static const char kSystemFile[];  // "/etc/componentservice/componentservice.conf"
  static const char kEnvFile[];     // "COMPONENTSERVICE_CONFIG": the explicit file, for children

  // Reads `explicitFile` alone when it is not empty; else the file named by
  // kEnvFile when that is set and not empty; else the system file then the
  // user's. False with `error` set ("FILE:LINE: reason") on the first fault.
  bool Load(const std::string &explicitFile, std::string *error);

  // Reads the files of the default order, with the system file's path given
  // (tests point it elsewhere). Missing files are skipped.
  bool LoadDefaultFiles(const std::string &systemFile, std::string *error);

  // Reads one file on top of what is loaded. A missing file is an error only
  // when `mustExist`.
  bool LoadFile(const std::string &path, bool mustExist, std::string *error);

  // Reads INI text on top of what is loaded; `name` stands for the file in
  // error texts.
  bool LoadString(const std::string &text, const std::string &name, std::string *error);

  // Sets a key from the command line (replacing the files' value; for a list
  // the value is added to what earlier Set calls gave). False with `error`
  // for an unknown key or a value of the wrong type.
  bool Set(const std::string &section, const std::string &key, const std::string &value,
           std::string *error);

  // The value of a known key: the last one given, else the table's default.
  // Asking for a key not in the table is a programming error and aborts.
  std::string String(const char *section, const char *key) const;
  long long Integer(const char *section, const char *key) const;
  std::vector<std::string> List(const char *section, const char *key) const;

  // True when a file or Set gave the key.
  bool IsSet(const char *section, const char *key) const;

  // Every known key as "section.key", in the table's order.
  static std::vector<std::string> KnownKeys();

  // The files read, in order.
  const std::vector<std::string> &FilesRead() const { return filesRead_; }

  // The path of the user's file: $XDG_CONFIG_HOME/... or $HOME/.config/...;
  // empty when neither variable is set.
  static std::string UserFile();

  // The user's configuration folder ($XDG_CONFIG_HOME/componentservice or
  // ~/.config/componentservice); empty when neither variable is set.
  static std::string UserDir();

 private:
  struct Value {
    std::string text;  // the value; for lists the words joined by one space
    int source = -1;   // index of the file (or -2: command line) that gave it
  };
  friend int ConfigIniHandler(void *, const char *, const char *, const char *);
  bool Store(const std::string &section, const std::string &key, const std::string &value,
             int source, std::string *reason);

  std::map<std::string, Value> values_;  // "section.key" -> value
  std::vector<std::string> filesRead_;
};

#endif  // VLCONFIG_CONFIG_H
