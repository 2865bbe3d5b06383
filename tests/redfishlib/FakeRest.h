// A REST transport stand-in: a C function table over a C++ object. It
// records each request it is handed and answers with a fixed status, headers
// and body allocated from the pool, as a transport does. It does not model
// HTTP, TLS, URLs or the service time.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Protocol/Rest.h"

struct FakeRest {
  EFI_REST_PROTOCOL protocol{&FakeRest::SendReceive, &FakeRest::GetServiceTime};  // first: the C edge

  struct Seen {
    EFI_HTTP_METHOD method;
    std::u16string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Seen> requests;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HTTP_STATUS_CODE code = HTTP_STATUS_200_OK;
  std::vector<std::pair<std::string, std::string>> responseHeaders{{"Content-Type", "application/json"}};
  std::string responseBody = R"({"ok":true})";
  // Answer in a new data block after releasing the caller's, as the driver's
  // REST wrapper does when it resends after re-creating its session.
  bool replaceDataBlock = false;

  static FakeRest *From(EFI_REST_PROTOCOL *p) { return reinterpret_cast<FakeRest *>(p); }

  static char *PoolCopy(const std::string &s) {
    return static_cast<char *>(AllocateCopyPool(s.size() + 1, s.c_str()));
  }

  static EFI_STATUS EFIAPI SendReceive(EFI_REST_PROTOCOL *This, EFI_HTTP_MESSAGE *Request, EFI_HTTP_MESSAGE *Response) {
    FakeRest *self = From(This);
    Seen seen{Request->Data.Request->Method, Request->Data.Request->Url, {}, {}};
    for (UINTN i = 0; i < Request->HeaderCount; ++i) {
      const EFI_HTTP_HEADER &h = Request->Headers[i];
      if (h.FieldName) seen.headers.emplace_back(h.FieldName, h.FieldValue ? h.FieldValue : "");
    }
    if (Request->Body) seen.body.assign(static_cast<const char *>(Request->Body), Request->BodyLength);
    self->requests.push_back(std::move(seen));
    if (self->replaceDataBlock) {
      // The new block is taken before the old one goes, so the two differ.
      auto *fresh = static_cast<EFI_HTTP_RESPONSE_DATA *>(AllocateZeroPool(sizeof(EFI_HTTP_RESPONSE_DATA)));
      FreePool(Response->Data.Response);
      Response->Data.Response = fresh;
    }
    Response->Data.Response->StatusCode = self->code;
    Response->HeaderCount = self->responseHeaders.size();
    Response->Headers = static_cast<EFI_HTTP_HEADER *>(AllocateZeroPool(sizeof(EFI_HTTP_HEADER) * Response->HeaderCount));
    for (UINTN i = 0; i < Response->HeaderCount; ++i) {
      Response->Headers[i].FieldName = PoolCopy(self->responseHeaders[i].first);
      Response->Headers[i].FieldValue = PoolCopy(self->responseHeaders[i].second);
    }
    Response->BodyLength = self->responseBody.size();
    Response->Body = PoolCopy(self->responseBody);
    return self->status;
  }
  static EFI_STATUS EFIAPI GetServiceTime(EFI_REST_PROTOCOL *, EFI_TIME *) { return EFI_UNSUPPORTED; }
};
static_assert(offsetof(FakeRest, protocol) == 0);
