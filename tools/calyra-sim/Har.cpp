#include "Har.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "CalyraBuildConfig.h"
#include "CalyraVersion.h"
#include "SafeText.h"

namespace calyra::sim {
namespace {

using nlohmann::json;

std::string Iso8601(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::time_t(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

// A header value that is not UTF-8 (a Latin-1 "Café") goes as base64, so
// its bytes stay exact; the name is a token and only ever escaped.
json Headers(const HeaderList &h) {
  json out = json::array();
  for (const auto &[name, value] : h) {
    if (IsUtf8(value)) {
      out.push_back({{"name", EscapeNonUtf8(name)}, {"value", value}});
    } else {
      out.push_back({{"name", EscapeNonUtf8(name)}, {"value", Base64(value)}, {"_encoding", "base64"}});
    }
  }
  return out;
}

std::string PageId(int boot) { return "boot " + std::to_string(boot); }

std::string HeaderValue(const HeaderList &h, const char *name) {
  for (const auto &[n, v] : h) {
    if (n.size() != std::char_traits<char>::length(name)) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) same = std::tolower((unsigned char)n[i]) == std::tolower((unsigned char)name[i]);
    if (same) return v;
  }
  return {};
}

json QueryString(const std::string &url) {
  json out = json::array();
  size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  size_t at = 0;
  while (at <= rest.size()) {
    size_t amp = rest.find('&', at);
    std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    size_t eq = pair.find('=');
    if (!pair.empty()) out.push_back({{"name", pair.substr(0, eq)}, {"value", eq == std::string::npos ? "" : pair.substr(eq + 1)}});
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

const char *StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

json HarLog(const BootRecord &r, std::chrono::system_clock::time_point epoch) {
  const auto at = [&](double ms) {
    return epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double, std::milli>(ms));
  };
  // One page per power-on, starting with the first thing seen of it, so a
  // viewer groups the exchanges of a warm reset's second boot apart.
  std::map<int, double> bootStart;
  const auto seen = [&](int boot, double ms) {
    auto [it, added] = bootStart.emplace(boot, ms);
    if (!added && ms < it->second) it->second = ms;
  };
  for (const Milestone &m : r.milestones) seen(m.boot, m.ms);
  for (const Exchange &x : r.exchanges) seen(x.boot, x.startMs);
  json pages = json::array();
  for (const auto &[boot, ms] : bootStart) {
    pages.push_back({{"startedDateTime", Iso8601(at(ms))},
                     {"id", PageId(boot)},
                     {"title", "calyra-sim boot " + std::to_string(boot)},
                     {"pageTimings", {{"onContentLoad", -1}, {"onLoad", -1}}}});
  }
  json entries = json::array();
  for (const Exchange &x : r.exchanges) {
    auto started = at(x.startMs);
    json request = {
        {"method", x.method},
        {"url", x.url},
        {"httpVersion", "HTTP/1.1"},
        {"cookies", json::array()},
        {"headers", Headers(x.requestHeaders)},
        {"queryString", QueryString(x.url)},
        {"headersSize", -1},
        {"bodySize", x.requestBytes},
    };
    if (x.method == "POST" || x.method == "PATCH" || x.method == "PUT") {
      std::string mime = HeaderValue(x.requestHeaders, "Content-Type");
      request["postData"] = {{"mimeType", mime.empty() ? "application/octet-stream" : mime}};
      if (IsUtf8(x.requestBody)) {
        request["postData"]["text"] = x.requestBody;
      } else {
        request["postData"]["text"] = Base64(x.requestBody);
        request["postData"]["_encoding"] = "base64";
      }
    }
    std::string mime = HeaderValue(x.responseHeaders, "Content-Type");
    json content = {{"size", x.responseBytes}, {"mimeType", mime.empty() ? "x-unknown" : mime}};
    if (IsUtf8(x.responseBody)) {
      if (!x.responseBody.empty()) content["text"] = x.responseBody;
    } else {
      content["text"] = Base64(x.responseBody);
      content["encoding"] = "base64";
    }
    json response = {
        {"status", x.status},
        {"statusText", StatusText(x.status)},
        {"httpVersion", "HTTP/1.1"},
        {"cookies", json::array()},
        {"headers", Headers(x.responseHeaders)},
        {"content", content},
        {"redirectURL", HeaderValue(x.responseHeaders, "Location")},
        {"headersSize", -1},
        {"bodySize", x.status == 0 ? -1 : long(x.responseBytes)},
    };
    if (x.status == 0) response["_error"] = x.reason.empty() ? x.efiStatus : x.efiStatus + ": " + x.reason;
    // The probe sees one blocking call: all of it counts as waiting.
    json timings = {{"blocked", -1}, {"dns", -1}, {"connect", -1}, {"ssl", -1}, {"send", 0}, {"wait", x.elapsedMs}, {"receive", 0}};
    entries.push_back({
        {"pageref", PageId(x.boot)},
        {"startedDateTime", Iso8601(started)},
        {"time", x.elapsedMs},
        {"request", request},
        {"response", response},
        {"cache", json::object()},
        {"timings", timings},
        {"comment", "boot " + std::to_string(x.boot)},
    });
  }
  json har = {{"log",
           {{"version", "1.2"},
            {"creator", {{"name", "calyra-sim"}, {"version", CALYRA_VERSION}}},
            {"browser", {{"name", "Calyra firmware (hosted)"}, {"version", "1.0"}}},
            {"pages", pages},
            {"entries", entries},
            {"comment", r.target}}}};
  // What is left from the BMC (a URL the firmware built from its links, a
  // status name) is escaped where it is not UTF-8.
  MakeUtf8(har);
  return har;
}

}  // namespace calyra::sim
