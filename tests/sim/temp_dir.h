// A scratch directory for tests, and whole-file helpers to fill and read it.
#ifndef GRIDVAULT_TESTS_SIM_TEMP_DIR_H
#define GRIDVAULT_TESTS_SIM_TEMP_DIR_H

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace gvsim {

// Writes `bytes` to the file at `path`, replacing what was there.
inline void writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the bytes of the file at `path`; empty when it cannot be read.
inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns how many entries the directory at `dir` holds (".." and "." not
// counted); throws std::filesystem::filesystem_error when it cannot be read.
inline size_t countEntries(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

// A new, empty directory "/tmp/<prefix>XXXXXX" that lives as long as the
// object: the destructor removes it and everything below it. The constructor
// throws std::runtime_error when the directory cannot be made. Not copyable.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string templ = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Returns the directory's path (no trailing slash).
  const std::string& path() const { return path_; }
  // Returns the path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to the file `name` inside the directory.
  void write(const std::string& name, const std::string& bytes) const { writeWholeFile(file(name), bytes); }
  // Returns the bytes of the file `name` inside the directory.
  std::string read(const std::string& name) const { return readWholeFile(file(name)); }

 private:
  std::string path_;
};

}  // namespace gvsim

#endif  // GRIDVAULT_TESTS_SIM_TEMP_DIR_H
