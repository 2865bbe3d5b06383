// The one kept-alive libcurl easy handle of a controller. The handle's
// connection cache survives curl_easy_reset, so every exchange starts from
// clean options yet reuses the TLS connection the previous one left open.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "HttpExchange.h"

typedef void CURL;

namespace calyra::host {

struct ConnectionSettings {
  std::string caPem;                   // the whole trust set; nothing else is trusted
  std::vector<std::string> connectTo;  // libcurl CONNECT_TO entries "host:port:realhost:realport"
  std::chrono::milliseconds timeout{10000};
};

class CurlConnection {
 public:
  CurlConnection();
  ~CurlConnection();
  CurlConnection(const CurlConnection &) = delete;
  CurlConnection &operator=(const CurlConnection &) = delete;

  HttpResponse Perform(const HttpRequest &request, const ConnectionSettings &settings);

 private:
  CURL *handle_;
};

// Builds the header list libcurl is given: the firmware's headers in order,
// then removals of each header libcurl would otherwise add of its own. A Host
// of the firmware's is preceded by a removal of libcurl's, so the firmware's
// goes out where the firmware put it rather than first.
std::vector<std::string> CurlHeaderLines(const HttpRequest &request);

// "host:port" of an absolute URL, the port defaulted by scheme; empty when
// the URL does not parse.
std::string UrlAuthority(const std::string &url);

}  // namespace calyra::host
