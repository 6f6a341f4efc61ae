// Test helper: a fresh folder under the temporary folder, owned by the object
// and removed with its contents when the object goes.
#ifndef VLTEST_TEMPDIR_H
#define VLTEST_TEMPDIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

class TempDir {
 public:
  // Named "<prefix>XXXXXX" under the temporary folder; path() is its
  // canonical name, empty when it could not be made.
  explicit TempDir(const char *prefix = "vltest-") {
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    std::error_code ec;
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = std::filesystem::canonical(tmpl, ec).string();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }

  // Writes `text` to `name` below the folder, making its folders; returns
  // the file's path.
  std::string Write(const std::string &name, const std::string &text) const {
    const std::string file = path_ + "/" + name;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
    std::ofstream(file) << text;
    return file;
  }

 private:
  std::string path_;
};

#endif  // VLTEST_TEMPDIR_H
