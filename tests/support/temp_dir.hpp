#pragma once
// A fresh folder under the system temp dir, removed with everything in it.

#include <filesystem>
#include <string>

namespace quillon::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
// Throws when the file cannot be written.
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace quillon::testing
