// Discovery over arbitrary documents: the service root (UUID, version, the
// Sessions and InventoryData links, Systems and Chassis), the InventoryData
// resource, a collection and its first member, each an answer of the fuzz
// input; and the link collection over the parsed root directly.
#include "FuzzInstance.h"

namespace {

constexpr uint8_t kSeparator = 0xFF;  // never in UTF-8 text, so documents stay whole

void CollectLinks(const std::string &document) {
  char *text = fuzz::ExactText(document);
  JsonNode *root = JsonParse(text);
  if (root != nullptr) {
    RedfishLinkEntry *head = nullptr;
    RedfishLinkEntry *tail = nullptr;
    (void)CollectOdataLinks(root, "Root", &tail, &head);
    for (RedfishLinkEntry *e = head; e != nullptr; e = e->Next) {
      if (e->Name == nullptr || e->Link == nullptr) fuzz::Fail("link entry without name or link");
      (void)StrLen(e->Link);
      if (e->Next == nullptr && e != tail) fuzz::Fail("tail is not the last entry");
    }
    CalyraFreeLinkList(head);
    JsonDelete(root);
  }
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Round round;
  fuzz::Reader in(data, size);
  uint8_t codes = in.U8();
  std::vector<std::string> documents;
  while (in.left() > 0 && documents.size() < 5) documents.push_back(in.Until(kSeparator));
  if (documents.empty()) return 0;

  fuzz::FuzzRest rest;
  for (size_t i = 0; i < documents.size(); ++i) {
    // Mostly 200; a bit of the first byte makes an answer a 404.
    EFI_HTTP_STATUS_CODE code = (codes >> i) & 1 && i > 0 ? HTTP_STATUS_404_NOT_FOUND : HTTP_STATUS_200_OK;
    rest.script.push_back({code, {{"Content-Type", "application/json"}}, documents[i]});
  }
  {
    fuzz::Instance instance(&rest);
    // No authentication, Basic (the build's default account), or a session
    // the next answer creates.
    static constexpr UINT8 kModes[] = {0, CALYRA_AUTH_BASIC, CALYRA_AUTH_SESSION, 0};
    instance->AuthMode = kModes[codes >> 6];
    (void)CalyraGetRootServiceRequest(instance.record);
    // What discovery published is whole text.
    if (instance->SystemUri != nullptr) (void)StrLen(instance->SystemUri);
    if (instance->ChassisUri != nullptr) (void)StrLen(instance->ChassisUri);
    for (const RedfishLinkEntry *e : {instance->SystemLinks, instance->ChassisLinks}) {
      for (; e != nullptr; e = e->Next) (void)StrLen(e->Link);
    }
  }
  CollectLinks(documents[0]);
  return 0;
}
