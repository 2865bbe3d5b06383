#include "BmcTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace calyra::bmc::test {

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  // The data has no terminating zero, so its length comes from size * n. Returning any other count
  // would make curl abort the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// curl calls this for one header line at a time, the status line and the closing blank line
// included; those normally have no colon and are skipped. "Content-Type: text/plain\r\n" is stored
// as "content-type" with the value "text/plain". A repeated name keeps its last value.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

}  // namespace

Client::Client(uint16_t port, std::filesystem::path ca)
    : curl_(curl_easy_init()), base_("https://127.0.0.1:" + std::to_string(port)), ca_(std::move(ca)) {}

Client::~Client() { curl_easy_cleanup(curl_); }

HttpResult Client::Request(const std::string& method, const std::string& path, const std::string& body,
                           const std::vector<std::string>& headers, const std::optional<Basic>& basic) {
  HttpResult r;
  // Reset keeps the live connection, so a handle still models one client.
  curl_easy_reset(curl_);
  const std::string url = base_ + path;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  if (!source_.empty()) curl_easy_setopt(curl_, CURLOPT_INTERFACE, ("host!" + source_).c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.headers);
  if (method == "GET") {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Without NOBODY curl would wait for the body the headers announce.
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "DELETE" || !body.empty()) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
  }
  if (basic) {
    curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl_, CURLOPT_USERNAME, basic->user.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, basic->password.c_str());
  }
  curl_slist* list = nullptr;
  bool has_type = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    has_type = has_type || h.rfind("Content-Type:", 0) == 0;
  }
  if (!has_type && !body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
  r.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  return r;
}

HttpResult Client::Login(const Basic& who) {
  nlohmann::json body = {{"UserName", who.user}, {"Password", who.password}};
  HttpResult r = Request("POST", "/redfish/v1/SessionService/Sessions", body.dump());
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 201) << r.body;
  return r;
}

namespace {

bool SendAll(SSL* ssl, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> RawRecords(uint16_t port, const std::string& bytes, const std::string& then) {
  std::vector<std::string> records;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval quiet{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl != nullptr && fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 && SendAll(ssl, bytes)) {
    // Larger than any record, so that each read is one whole record.
    std::vector<char> buf(1 << 15);
    int n;
    while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) {
      records.emplace_back(buf.data(), static_cast<size_t>(n));
      if (records.size() == 1 && !then.empty() && !SendAll(ssl, then)) break;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  if (fd >= 0) ::close(fd);
  SSL_CTX_free(ctx);
  return records;
}

std::string RawExchange(uint16_t port, const std::string& bytes) {
  std::string out;
  for (const std::string& r : RawRecords(port, bytes)) out += r;
  return out;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "calyra-bmc-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so templ holds the real folder name
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is written before the
  // permissions change.
  std::ofstream(p, std::ios::binary) << text;
  // Owner-only, as the tools want a password file to be.
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void EmulatorTest::StartWith(Config cfg) {
  // A state folder chosen by the test is kept, for example to share it between emulators.
  if (cfg.state_dir.empty()) cfg.state_dir = state_.path() / "state";
  emu_ = std::make_unique<Emulator>(std::move(cfg));
  std::string error;
  // A fatal failure leaves only this function, but when it happens during SetUp gtest skips the
  // test body.
  ASSERT_TRUE(emu_->start(&error)) << error;
  ASSERT_NE(emu_->port(), 0);
}

void EmulatorTest::TearDown() {
  // The client goes first, so its kept-alive connection is closed before the server stops.
  client_.reset();
  if (emu_) emu_->stop();
}

Client& EmulatorTest::client() {
  // Created on first use and then kept, so later requests of the test can reuse the connection.
  if (!client_) client_ = std::make_unique<Client>(emu_->port(), emu_->ca_pem());
  return *client_;
}

}  // namespace calyra::bmc::test
