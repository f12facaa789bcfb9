// A private folder under the system's temporary directory for one test (or
// one server of a test), removed with everything in it when the object goes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentrelix::test {

// A whole file, bytes as they are; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zentrelix-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed for " + pattern);
    FPath = pattern;
    // Servers that drop privileges (nginx workers, dante children) must
    // still read their files here.
    ::chmod(FPath.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // With a trailing separator, as the program's folder is given.
  std::string Folder() const { return FPath + "/"; }
  std::string File(std::string_view name) const { return FPath + "/" + std::string(name); }
  bool Exists(std::string_view name) const { return std::filesystem::exists(File(name)); }

  // Writes a file below the folder (creating its folders); throws on failure.
  std::string Write(std::string_view name, std::string_view bytes) const {
    const std::string path = File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
  }
  std::string Read(std::string_view name) const { return ReadFile(File(name)); }

 private:
  std::string FPath;
};

}  // namespace zentrelix::test
