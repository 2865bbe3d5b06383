// The REST transport reports statuses as enumerators of EFI_HTTP_STATUS_CODE,
// not HTTP numbers; reports and HAR files want the numbers.
#pragma once
#include <cstdint>

#include "Protocol/Http.h"

namespace calyra::sim {

// Indexed by the enumerator; 0 means the transport knew no status.
inline constexpr uint16_t kHttpStatusNumbers[] = {
    0,   100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304, 305, 307, 400, 401, 402, 403, 404,
    405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 500, 501, 502, 503, 504, 505, 308, 429};
static_assert(kHttpStatusNumbers[HTTP_STATUS_200_OK] == 200 && kHttpStatusNumbers[HTTP_STATUS_401_UNAUTHORIZED] == 401);
static_assert(kHttpStatusNumbers[HTTP_STATUS_429_TOO_MANY_REQUESTS] == 429);

constexpr int HttpStatusNumber(EFI_HTTP_STATUS_CODE code) {
  auto i = static_cast<unsigned>(code);
  return i < sizeof(kHttpStatusNumbers) / sizeof(kHttpStatusNumbers[0]) ? kHttpStatusNumbers[i] : 0;
}

inline constexpr const char *kHttpMethodNames[] = {"GET",  "POST", "PATCH", "OPTIONS", "CONNECT",
                                                   "HEAD", "PUT",  "DELETE", "TRACE"};

constexpr const char *HttpMethodName(EFI_HTTP_METHOD method) {
  auto i = static_cast<unsigned>(method);
  return i < sizeof(kHttpMethodNames) / sizeof(kHttpMethodNames[0]) ? kHttpMethodNames[i] : "?";
}

}  // namespace calyra::sim
