// Boot cost: whole simulated boots against the in-process BMC emulator, side
// by side with libcurl making the same request sequence on one easy handle
// (one connection), as the floor any HTTPS client pays for the same talk.
// Ends with "boot/curl ratio R, handshakes per boot H".
//
//   calyra_boot_bench [rounds]   (default 30; medians are compared)
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BootRunner.h"
#include "CalyraBuildConfig.h"
#include "Profile.h"
#include "Target.h"

namespace {

using namespace calyra::sim;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

size_t Sink(char *, size_t size, size_t n, void *) { return size * n; }

struct HeaderCapture {
  std::string location, token;
};

size_t OnHeader(char *data, size_t size, size_t n, void *user) {
  auto *cap = static_cast<HeaderCapture *>(user);
  std::string line(data, size * n);
  auto value = [&](const char *name) -> std::string {
    size_t len = std::char_traits<char>::length(name);
    if (line.size() <= len || strncasecmp(line.c_str(), name, len) != 0) return {};
    std::string v = line.substr(len);
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  };
  if (auto v = value("Location:"); !v.empty()) cap->location = v;
  if (auto v = value("X-Auth-Token:"); !v.empty()) cap->token = v;
  return size * n;
}

// The firmware's sequence replayed: same methods, URLs, headers and bodies;
// the credentials the record redacted are filled back in, and the session
// the BMC hands out this time is the one used and deleted.
double CurlSequence(const std::vector<Exchange> &sequence, const Target &target, const std::string &caFile,
                    const std::string &user, const std::string &password, long *connections) {
  auto start = Clock::now();
  CURL *h = curl_easy_init();
  std::string connectTo = "169.254.0.17:443:" + target.host() + ":" + std::to_string(target.port());
  curl_slist *connect = curl_slist_append(nullptr, connectTo.c_str());
  HeaderCapture cap;
  std::string sessionPath, token;
  *connections = 0;
  for (const Exchange &x : sequence) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect);
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &cap);
    std::string url = x.url;
    if (x.method == "DELETE" && !sessionPath.empty()) url = "https://169.254.0.17:443" + sessionPath;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method.c_str());
    std::string body = x.requestBody;
    if (body.find("<redacted>") != std::string::npos) {
      body = "{\"UserName\":\"" + user + "\",\"Password\":\"" + password + "\"}";
    }
    curl_slist *headers = nullptr;
    for (const auto &[name, value] : x.requestHeaders) {
      std::string v = value;
      if (strcasecmp(name.c_str(), "X-Auth-Token") == 0) v = token;
      if (strcasecmp(name.c_str(), "Authorization") == 0) continue;  // libcurl's own Basic below
      if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;  // libcurl sets it from the body
      headers = curl_slist_append(headers, (name + ": " + v).c_str());
    }
    for (const auto &[name, value] : x.requestHeaders) {
      if (strcasecmp(name.c_str(), "Authorization") == 0) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
      }
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (x.method == "POST" || x.method == "PATCH" || x.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
    }
    cap = {};
    if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "curl: %s %s failed\n", x.method.c_str(), url.c_str());
    long made = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &made);
    *connections += made;
    if (x.method == "POST" && x.path.find("SessionService/Sessions") != std::string::npos) {
      token = cap.token;
      sessionPath = cap.location;
      if (sessionPath.rfind("https://", 0) == 0) sessionPath = sessionPath.substr(sessionPath.find('/', 8));
    }
    curl_slist_free_all(headers);
  }
  curl_slist_free_all(connect);
  curl_easy_cleanup(h);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "calyra-boot-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path state = tmpl;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string user = CALYRA_BUILD_FW_USER, password = CALYRA_BUILD_FW_PASSWORD;
  TargetSettings ts;
  ts.stateDir = state.string();
  ts.user = user;
  ts.password = password;
  Target target(ts);
  const fs::path caFile = state / "bench-ca.pem";
  std::FILE *f = std::fopen(caFile.c_str(), "wb");
  std::fwrite(target.caPem().data(), 1, target.caPem().size(), f);
  std::fclose(f);

  Redactor redactor;
  redactor.AddSecret(password);
  std::vector<double> boots, curls, before, talk;
  std::vector<Exchange> sequence;
  uint64_t handshakes = 0;
  long curlConnections = 0;
  for (int i = 0; i < rounds; ++i) {
    RunSettings run;
    run.board.profile = LoadProfile("");
    run.board.endpointHost = target.host();
    run.board.endpointPort = target.port();
    run.board.defaultCaPem = target.caPem();
    run.board.user = user;
    run.board.password = password;
    // A fresh NV store per boot: each is a first boot, as the main job's is.
    const fs::path nv = state / ("boot" + std::to_string(i));
    fs::create_directories(nv);
    run.stateDir = nv.string();
    auto t0 = Clock::now();
    BootRecord r = RunBoot(run, redactor, t0);
    boots.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    handshakes += r.tlsHandshakes;
    if (!r.exchanges.empty()) {
      before.push_back(r.exchanges.front().startMs);
      talk.push_back(r.exchanges.back().startMs + r.exchanges.back().elapsedMs - r.exchanges.front().startMs);
    }
    if (sequence.empty()) sequence = r.exchanges;
    curls.push_back(CurlSequence(sequence, target, caFile.string(), user, password, &curlConnections));
  }
  const double boot = Median(boots), curl = Median(curls);
  std::printf("whole boot (median of %d): %.2f ms, %zu requests\n", rounds, boot, sequence.size());
  std::printf("  of which: power-on to first request %.2f ms, first request to last answer %.2f ms\n", Median(before),
              Median(talk));
  std::printf("libcurl, same sequence, one connection (median): %.2f ms, %ld connection(s)\n", curl, curlConnections);
  std::printf("boot/curl ratio %.2f, handshakes per boot %.2f\n", curl > 0 ? boot / curl : 0.0,
              double(handshakes) / rounds);
  curl_global_cleanup();
  std::error_code ec;
  fs::remove_all(state, ec);
  return 0;
}
