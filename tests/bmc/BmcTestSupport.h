// libcurl client and a running emulator for the BMC emulator's tests.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BmcEmulator.h"
#include "CalyraBuildConfig.h"

namespace calyra::bmc::test {

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Basic {
  std::string user, password;
};

inline Basic DefaultAccount() { return {CALYRA_BUILD_FW_USER, CALYRA_BUILD_FW_PASSWORD}; }

// One curl handle: requests made through it share a kept-alive connection.
class Client {
 public:
  Client(uint16_t port, std::filesystem::path ca);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HttpResult Request(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::vector<std::string>& headers = {}, const std::optional<Basic>& basic = std::nullopt);
  HttpResult Get(const std::string& path, const std::optional<Basic>& basic = std::nullopt) {
    return Request("GET", path, "", {}, basic);
  }
  HttpResult GetWithToken(const std::string& path, const std::string& token) {
    return Request("GET", path, "", {"X-Auth-Token: " + token});
  }
  // A session for the default account; fails the test if none is made.
  HttpResult Login(const Basic& who = DefaultAccount());
  // Connect from this local address (a loopback one other than 127.0.0.1
  // stands for another peer).
  void set_source(std::string address) { source_ = std::move(address); }

 private:
  std::string source_;
  CURL* curl_;
  std::string base_;
  std::filesystem::path ca_;
};

// Sends these bytes as they are over one TLS connection (the certificate is
// not checked) and returns everything the server sends until it closes or
// goes quiet for five seconds: for requests no HTTP client would send.
std::string RawExchange(uint16_t port, const std::string& bytes);
// The same, each TLS record's bytes apart (a read takes one record at most);
// `then` is sent once the first record has come: for how an answer is
// framed on the wire.
std::vector<std::string> RawRecords(uint16_t port, const std::string& bytes, const std::string& then = "");

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& p, const std::string& text);
std::string ReadFile(const std::filesystem::path& p);

// An emulator on an ephemeral loopback port with its own state folder.
class EmulatorTest : public ::testing::Test {
 protected:
  void StartWith(Config cfg);
  void TearDown() override;
  Client& client();

  TempDir state_;
  std::unique_ptr<Emulator> emu_;
  std::unique_ptr<Client> client_;
};

}  // namespace calyra::bmc::test
