// What the fuzz targets share: a reader that takes typed values off the fuzz
// bytes, the hosted machine the firmware runs on (one per process, checked
// after every input), and a REST transport that answers with fuzz bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Library/MemoryAllocationLib.h"
#include "Machine.h"
#include "Protocol/Rest.h"

namespace fuzz {

// Takes values off the front of the input; past the end every read gives
// zeros or empty strings, so a target never has to check the length itself.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  size_t left() const { return size_t(end_ - p_); }
  uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() { return uint16_t(U8() | U8() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  uint64_t U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }
  std::string Bytes(size_t n) {
    n = n < left() ? n : left();
    std::string s(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    return s;
  }
  // A string whose length is the next byte.
  std::string Short() { return Bytes(U8()); }
  // Up to the next separator byte (not included) or the end.
  std::string Until(uint8_t separator) {
    const uint8_t *q = p_;
    while (q < end_ && *q != separator) ++q;
    std::string s(reinterpret_cast<const char *>(p_), size_t(q - p_));
    p_ = q < end_ ? q + 1 : q;
    return s;
  }
  std::string Rest() { return Bytes(left()); }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

// A block of exactly the text's bytes and a NUL, so ASan reports a read past
// the terminator. Freed with free().
inline char *ExactText(const std::string &s) {
  char *t = static_cast<char *>(malloc(s.size() + 1));
  memcpy(t, s.data(), s.size());
  t[s.size()] = 0;
  return t;
}

[[noreturn]] inline void Fail(const char *what, const std::string &detail = {}) {
  fprintf(stderr, "FUZZ FINDING: %s\n%s\n", what, detail.c_str());
  abort();
}

// The hosted machine, made once per process. Each input runs inside a Round:
// at its end the pool must hold what it held before (the leak check sees what
// the code left), no free may have been bad and no core rule broken. The
// trace is dropped every round so a long run stays small.
inline calyra::host::Machine &TheMachine() {
  static calyra::host::Machine *machine = [] {
    auto *m = new calyra::host::Machine();
    m->MakeCurrent();
    return m;
  }();
  return *machine;
}

class Round {
 public:
  Round() : machine_(TheMachine()), baseline_(machine_.pool().stats().liveBlocks) { machine_.MakeCurrent(); }
  ~Round() {
    (void)machine_.trace().TakeLines();
    auto asserts = machine_.trace().TakeAsserts();
    if (!asserts.empty()) Fail("firmware assertion", asserts.front().file + ":" + asserts.front().expression);
    if (machine_.pool().stats().liveBlocks != baseline_) Fail("pool leak", machine_.pool().LeakReport());
    if (!machine_.pool().badFrees().empty()) Fail("bad free");
    if (!machine_.faults().empty()) Fail("machine fault", machine_.faults().front().rule + ": " + machine_.faults().front().detail);
  }
  calyra::host::Machine &machine() { return machine_; }

 private:
  calyra::host::Machine &machine_;
  uint64_t baseline_;
};

// A REST transport answering each request with the next scripted reply: the
// headers and body in pool blocks, as a transport hands them over (the body
// exactly its bytes, no NUL). Past the script it fails with EFI_DEVICE_ERROR.
// Requests are kept (method and narrowed URL) for checks.
struct FuzzRest {
  EFI_REST_PROTOCOL protocol{&FuzzRest::SendReceive, &FuzzRest::GetServiceTime};  // first: the C edge
  struct Reply {
    EFI_HTTP_STATUS_CODE code = HTTP_STATUS_200_OK;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Reply> script;
  size_t next = 0;
  std::vector<std::pair<EFI_HTTP_METHOD, std::string>> seen;

  static std::string Narrow(const CHAR16 *s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out.push_back(char(*s));
    return out;
  }
  static EFI_STATUS EFIAPI SendReceive(EFI_REST_PROTOCOL *This, EFI_HTTP_MESSAGE *Request, EFI_HTTP_MESSAGE *Response) {
    auto *self = reinterpret_cast<FuzzRest *>(This);
    self->seen.emplace_back(Request->Data.Request->Method, Narrow(Request->Data.Request->Url));
    for (UINTN i = 0; i < Request->HeaderCount; ++i) {
      // What the driver sends must be whole pairs of NUL-terminated text.
      if (Request->Headers[i].FieldName == nullptr || Request->Headers[i].FieldValue == nullptr) Fail("request header slot empty");
      (void)strlen(Request->Headers[i].FieldName);
      (void)strlen(Request->Headers[i].FieldValue);
    }
    if (self->next >= self->script.size()) return EFI_DEVICE_ERROR;
    const Reply &r = self->script[self->next++];
    if (Response->Data.Response == nullptr) {
      Response->Data.Response = static_cast<EFI_HTTP_RESPONSE_DATA *>(AllocateZeroPool(sizeof(EFI_HTTP_RESPONSE_DATA)));
      if (Response->Data.Response == nullptr) return EFI_OUT_OF_RESOURCES;
    }
    EFI_HTTP_HEADER *headers = nullptr;
    if (!r.headers.empty()) {
      headers = static_cast<EFI_HTTP_HEADER *>(AllocateZeroPool(sizeof(EFI_HTTP_HEADER) * r.headers.size()));
      for (size_t i = 0; i < r.headers.size(); ++i) {
        headers[i].FieldName = static_cast<CHAR8 *>(AllocateCopyPool(r.headers[i].first.size() + 1, r.headers[i].first.c_str()));
        headers[i].FieldValue = static_cast<CHAR8 *>(AllocateCopyPool(r.headers[i].second.size() + 1, r.headers[i].second.c_str()));
      }
    }
    Response->Data.Response->StatusCode = r.code;
    Response->HeaderCount = r.headers.size();
    Response->Headers = headers;
    Response->BodyLength = r.body.size();
    Response->Body = r.body.empty() ? nullptr : AllocateCopyPool(r.body.size(), r.body.data());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetServiceTime(EFI_REST_PROTOCOL *, EFI_TIME *) { return EFI_UNSUPPORTED; }
};
static_assert(offsetof(FuzzRest, protocol) == 0);

}  // namespace fuzz
