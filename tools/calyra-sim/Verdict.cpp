#include "Verdict.h"

namespace calyra::sim {
namespace {

int ResetCount(const BootRecord &r) {
  int n = 0;
  for (const BootPass &p : r.passes) n += p.resetRequested ? 1 : 0;
  return n;
}

Verdict Fail(const BootRecord &r, std::string why) {
  if (!r.missing.empty()) why += " (this build of the hosted machine lacks: " + r.missing + ")";
  return {false, "boot failed: " + why};
}

std::string LeakText(const PoolOutcome &p) {
  return std::to_string(p.liveBlocks) + " pool block" + (p.liveBlocks == 1 ? "" : "s") + " (" +
         std::to_string(p.liveBytes) + " bytes) left live by the driver";
}

// The first exchange of the last boot that went wrong, as a reason.
std::string FirstFailure(const BootRecord &r) {
  const int boot = r.passes.back().index;
  for (const Exchange &x : r.exchanges) {
    if (x.boot != boot) continue;
    if (x.status == 0) return x.method + " " + x.path + " got no answer (" + x.efiStatus + ")";
    if (x.status >= 400) return x.method + " " + x.path + " was answered " + std::to_string(x.status);
  }
  return {};
}

const Exchange *InventoryGet(const BootRecord &r) {
  for (const Exchange &x : r.exchanges)
    if (x.method == "GET" && !r.learned.InventoryDataUri.empty() && x.path == r.learned.InventoryDataUri) return &x;
  return nullptr;
}

}  // namespace

Verdict Judge(const BootRecord &r, const MachineProfile &profile) {
  const ExpectProfile &expect = profile.expect;
  if (r.passes.empty()) return Fail(r, "the machine never powered on");
  if (r.resetLoop) {
    return Fail(r, "reset loop: the firmware asked for a reset on each of " + std::to_string(r.passes.size()) + " boots");
  }
  const BootPass &last = r.passes.back();
  if (!last.abortReason.empty()) return Fail(r, last.abortReason);
  const int resets = ResetCount(r);
  if (expect.resets && resets != *expect.resets) {
    return Fail(r, "the firmware asked for " + std::to_string(resets) + " reset(s), the profile expects " +
                       std::to_string(*expect.resets));
  }
  if (last.pool.badFrees != 0) return Fail(r, std::to_string(last.pool.badFrees) + " bad pool frees");

  if (expect.outcome == "declined") {
    if (last.driverLoaded) return Fail(r, "the driver loaded, but the profile expects it to decline");
    return {true, "boot succeeded: the driver declined to load (entry returned " + last.entryStatus +
                      ", manufacturing mode), as expected"};
  }
  if (!last.driverLoaded) return Fail(r, "the driver declined to load (entry returned " + last.entryStatus + ")");
  if (last.pool.liveBlocks != 0) return Fail(r, LeakText(last.pool));

  if (expect.outcome == "disabled") {
    if (last.bound) return Fail(r, "the driver bound, but Setup disables it");
    return {true, "boot succeeded: Redfish is disabled in Setup; the driver loaded and bound nothing, as expected"};
  }
  if (expect.outcome == "failed") {
    if (last.bound) return Fail(r, "the driver bound, but the profile expects it not to");
    return {true, "boot succeeded: the BMC did not answer, the driver did not bind and the boot went on, as expected"};
  }

  // outcome "success"
  if (!last.bound) {
    std::string why = FirstFailure(r);
    return Fail(r, "the driver did not bind to the BMC's NIC" + (why.empty() ? "" : ": " + why));
  }
  if (!last.stopped) return Fail(r, "Stop did not tear the driver's child down");
  if (r.smbiosRecord.empty() && profile.smbios != "absent") return Fail(r, "no SMBIOS Type 42 record was published");
  if (expect.authMode) {
    std::string seen = AuthModeName(r.learned.AuthMode);
    if (seen != *expect.authMode) return Fail(r, "authentication mode " + seen + ", the profile expects " + *expect.authMode);
  }
  if (r.sessions.open != 0) return Fail(r, std::to_string(r.sessions.open) + " session(s) left open on the BMC");

  const bool hasInventory = r.learned.InventoryDataReceived != 0;
  const bool wantUpload = expect.upload.value_or(hasInventory && profile.trigger.protocol != "none");
  const bool uploaded = r.uploadBytes.has_value();
  std::string tail;
  if (wantUpload) {
    if (!uploaded) return Fail(r, "the inventory was not uploaded");
    tail = "inventory uploaded (" + std::to_string(*r.uploadBytes) + " bytes)";
    if (r.bootComplete) tail += ", boot complete";
  } else if (!hasInventory) {
    const Exchange *get = InventoryGet(r);
    if (get == nullptr || get->status == 404) {
      tail = "upload skipped: the BMC has no InventoryData resource";
    } else {
      tail = "upload skipped: the BMC did not serve InventoryData (" +
             (get->status ? "answered " + std::to_string(get->status) : "no answer") + ")";
    }
  } else {
    tail = uploaded ? "inventory uploaded (" + std::to_string(*r.uploadBytes) + " bytes)" : "upload not triggered";
  }
  std::string sessions = r.learned.AuthMode == 2 ? "session closed" : "no session (" + AuthModeName(r.learned.AuthMode) + ")";
  std::string resetText = resets ? ", after " + std::to_string(resets) + " warm reset" + (resets == 1 ? "" : "s") : "";
  return {true, "boot succeeded: driver bound, record published, " + sessions + ", " + tail + resetText};
}

}  // namespace calyra::sim
