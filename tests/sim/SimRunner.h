// Runs the built calyra-sim as a user would and keeps what it printed.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace calyra::sim::test {

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Arguments go to the program as they are, without a shell.
RunResult RunSim(const std::vector<std::string> &args);
std::string ReadFile(const std::filesystem::path &p);
void WriteFile(const std::filesystem::path &p, const std::string &text);
nlohmann::json ReadJson(const std::filesystem::path &p);
// The verdict: the report's last line.
std::string LastLine(const std::string &text);

}  // namespace calyra::sim::test
