// A scripted REST transport: EFI_REST_PROTOCOL as a C function table over a
// C++ object. It records each request (method, URL, header pairs in order,
// body) and answers from a script, one reply per request, with the headers
// and body in pool blocks as a transport hands them over. A request beyond
// the script gets EFI_DEVICE_ERROR.
//
// Not modelled: HTTP framing, TLS, URL parsing, the service time.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Library/MemoryAllocationLib.h"
#include "Protocol/Rest.h"

struct ScriptedRest {
  EFI_REST_PROTOCOL protocol{&ScriptedRest::SendReceive, &ScriptedRest::GetServiceTime};  // first: the C edge

  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Reply {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_HTTP_STATUS_CODE code = HTTP_STATUS_200_OK;
    Headers headers;
    std::string body;
  };
  struct Seen {
    EFI_HTTP_METHOD method;
    std::string url;  // narrowed: the driver's URLs are ASCII
    Headers headers;
    std::string body;
    bool hadDataBlock;  // the response arrived with a data block
  };

  std::deque<Reply> script;
  std::vector<Seen> seen;
  // Run once, while the next request is being exchanged (after it was
  // recorded, before it is answered): what a notification or a handler does
  // in the middle of a send.
  // At most one (a vector only so the struct keeps its standard layout).
  std::vector<std::function<void()>> during;

  ScriptedRest &Then(Reply r) {
    script.push_back(std::move(r));
    return *this;
  }
  ScriptedRest &ThenJson(std::string body, EFI_HTTP_STATUS_CODE code = HTTP_STATUS_200_OK) {
    return Then({EFI_SUCCESS, code, {{"Content-Type", "application/json"}}, std::move(body)});
  }
  ScriptedRest &ThenStatus(EFI_HTTP_STATUS_CODE code) { return Then({EFI_SUCCESS, code, {}, ""}); }
  ScriptedRest &ThenFail(EFI_STATUS status) { return Then({status, HTTP_STATUS_UNSUPPORTED_STATUS, {}, ""}); }

  static std::string Narrow(const CHAR16 *s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
    return out;
  }
  static char *PoolCopy(const std::string &s) { return static_cast<char *>(AllocateCopyPool(s.size() + 1, s.c_str())); }

  static EFI_STATUS EFIAPI SendReceive(EFI_REST_PROTOCOL *This, EFI_HTTP_MESSAGE *Request, EFI_HTTP_MESSAGE *Response) {
    auto *self = reinterpret_cast<ScriptedRest *>(This);
    Seen s{Request->Data.Request->Method, Narrow(Request->Data.Request->Url), {}, {}, Response->Data.Response != nullptr};
    for (UINTN i = 0; i < Request->HeaderCount; ++i) {
      const EFI_HTTP_HEADER &h = Request->Headers[i];
      s.headers.emplace_back(h.FieldName ? h.FieldName : "<empty>", h.FieldValue ? h.FieldValue : "");
    }
    if (Request->Body != nullptr) s.body.assign(static_cast<const char *>(Request->Body), Request->BodyLength);
    self->seen.push_back(std::move(s));
    if (!self->during.empty()) {
      auto during = std::move(self->during.front());
      self->during.clear();
      during();
    }
    if (self->script.empty()) return EFI_DEVICE_ERROR;
    Reply r = std::move(self->script.front());
    self->script.pop_front();
    if (EFI_ERROR(r.status)) return r.status;
    // Pool exhaustion is a transport failure like any other: nothing is
    // handed over then.
    bool allocatedData = false;
    if (Response->Data.Response == nullptr) {
      Response->Data.Response = static_cast<EFI_HTTP_RESPONSE_DATA *>(AllocateZeroPool(sizeof(EFI_HTTP_RESPONSE_DATA)));
      if (Response->Data.Response == nullptr) return EFI_OUT_OF_RESOURCES;
      allocatedData = true;
    }
    EFI_HTTP_HEADER *headers = nullptr;
    VOID *body = nullptr;
    bool ok = true;
    if (!r.headers.empty()) {
      headers = static_cast<EFI_HTTP_HEADER *>(AllocateZeroPool(sizeof(EFI_HTTP_HEADER) * r.headers.size()));
      ok = headers != nullptr;
      for (size_t i = 0; ok && i < r.headers.size(); ++i) {
        headers[i].FieldName = PoolCopy(r.headers[i].first);
        headers[i].FieldValue = PoolCopy(r.headers[i].second);
        ok = headers[i].FieldName != nullptr && headers[i].FieldValue != nullptr;
      }
    }
    if (ok && !r.body.empty()) {
      body = AllocateCopyPool(r.body.size(), r.body.data());  // exactly the body's bytes, no NUL
      ok = body != nullptr;
    }
    if (!ok) {
      for (size_t i = 0; headers != nullptr && i < r.headers.size(); ++i) {
        FreePool(headers[i].FieldName);
        FreePool(headers[i].FieldValue);
      }
      FreePool(headers);
      FreePool(body);
      if (allocatedData) {
        FreePool(Response->Data.Response);
        Response->Data.Response = nullptr;
      }
      return EFI_OUT_OF_RESOURCES;
    }
    Response->Data.Response->StatusCode = r.code;
    Response->HeaderCount = r.headers.size();
    Response->Headers = headers;
    Response->BodyLength = r.body.size();
    Response->Body = body;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetServiceTime(EFI_REST_PROTOCOL *, EFI_TIME *) { return EFI_UNSUPPORTED; }
};
static_assert(offsetof(ScriptedRest, protocol) == 0);
