// What the command line asked for, after parsing and before anything runs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace calyra::sim {

struct BootOptions {
  std::string bmc;  // HOST[:PORT]; empty: the built-in emulator
  std::string caFile;
  std::string mockupDir;
  std::string profileFile;
  std::string auth;  // basic|session|none; empty: the profile's
  std::string user;
  std::string passwordFile;
  std::vector<std::string> setup;
  std::string scenario;
  std::string jsonFile, harFile, junitFile, smbiosDumpFile;  // "-": standard output
  std::string traceLevel = "info";
  std::string stateDir;
  uint64_t failAllocationAt = 0;  // 0: no allocation fails
  bool noColor = false;
  bool quiet = false;
};

struct BmcOptions {
  int port = 8443;
  std::string stateDir;
  std::string mockupDir;
  std::string user;
  std::string passwordFile;
  std::string scenario;
};

int RunBootCommand(const BootOptions &options);
int RunBmcCommand(const BmcOptions &options);

// The password file's first line, without its line ending. Throws
// std::runtime_error when it cannot be read.
std::string ReadPasswordFile(const std::string &path);

}  // namespace calyra::sim
