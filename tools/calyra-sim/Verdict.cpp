#include "Verdict.h"

#include <optional>
#include <string_view>
#include <utility>

#include "Smbios42.h"

namespace calyra::sim {
namespace {

int ResetCount(const BootRecord &r) {
  int n = 0;
  for (const BootPass &p : r.passes) n += p.resetRequested ? 1 : 0;
  return n;
}

// The status name the firmware's "%r" gives EFI_OUT_OF_RESOURCES.
constexpr std::string_view kOutOfResources = "Out of Resources";

// When the firmware itself ran out of memory: the step the simulator was
// running, and the firmware's first trace line that reports the status,
// which names the routine. Empty when it never did.
struct OutOfMemoryText {
  std::string text;
  bool traced = false;  // the firmware said so itself
};

OutOfMemoryText OutOfMemory(const BootRecord &r) {
  // The first boot that ran out: a warm reset may follow and hide it.
  for (const BootPass &pass : r.passes) {
    const TraceEntry *line = nullptr;
    for (const TraceEntry &t : r.trace) {
      if (t.boot == pass.index && t.text.find(kOutOfResources) != std::string::npos) {
        line = &t;
        break;
      }
    }
    if (line == nullptr && pass.pool.failedAllocations == 0) continue;
    std::string out = "the firmware ran out of memory (" + std::string(kOutOfResources) + ")";
    if (!pass.outOfMemoryStep.empty()) out += " during " + pass.outOfMemoryStep;
    if (r.passes.size() > 1) out += " of boot " + std::to_string(pass.index);
    if (line != nullptr) {
      out += " at \"" + line->text + "\"";
    } else {
      out += ", and its trace does not say where";
    }
    return {out, line != nullptr};
  }
  return {};
}

// The firmware running out of memory comes first in the line, so it is the
// reason too, whatever check then failed.
Verdict Fail(const BootRecord &r, std::string reason, std::string why) {
  if (!r.passes.empty()) {
    if (std::string oom = OutOfMemory(r).text; !oom.empty()) {
      why = oom + "; " + why;
      reason = "oom";
    }
  }
  if (!r.missing.empty()) why += " (this build of the hosted machine lacks: " + r.missing + ")";
  return {false, "boot failed: " + why, std::move(reason)};
}

// What is wrong with the published record's addresses, if anything: an
// unset address tells the OS nothing about the way to the BMC.
std::string RecordAddressProblem(const BootRecord &r) {
  std::string why;
  std::optional<Type42> t = DecodeType42(r.smbiosRecord, &why);
  if (!t) return "the SMBIOS Type 42 record does not decode: " + why;
  for (const auto &[field, value] : {std::pair<const char *, const std::string &>{"host address", t->hostIp},
                                     {"host mask", t->hostMask},
                                     {"service address", t->serviceIp},
                                     {"service mask", t->serviceMask}}) {
    if (value == "0.0.0.0") return std::string("the SMBIOS Type 42 record gives ") + field + " 0.0.0.0";
  }
  return {};
}

std::string LeakText(const PoolOutcome &p) {
  return std::to_string(p.liveBlocks) + " pool block" + (p.liveBlocks == 1 ? "" : "s") + " (" +
         std::to_string(p.liveBytes) + " bytes) left live by the driver";
}

// The first exchange of the last boot that went wrong, as a reason.
const Exchange *FirstFailedExchange(const BootRecord &r) {
  const int boot = r.passes.back().index;
  for (const Exchange &x : r.exchanges) {
    if (x.boot == boot && (x.status == 0 || x.status >= 400)) return &x;
  }
  return nullptr;
}

std::string FirstFailure(const BootRecord &r) {
  const Exchange *x = FirstFailedExchange(r);
  if (x == nullptr) return {};
  if (x->status == 0) return x->method + " " + x->path + " got no answer (" + x->efiStatus + ")";
  return x->method + " " + x->path + " was answered " + std::to_string(x->status);
}

std::string FirstFailureCode(const BootRecord &r) {
  const Exchange *x = FirstFailedExchange(r);
  if (x == nullptr) return "not-bound";
  if (x->status == 0) return "no-answer";
  if (x->status == 401) return "unauthorized";
  return "http-error";
}

const Exchange *InventoryGet(const BootRecord &r) {
  for (const Exchange &x : r.exchanges)
    if (x.method == "GET" && !r.learned.InventoryDataUri.empty() && x.path == r.learned.InventoryDataUri) return &x;
  return nullptr;
}

}  // namespace

Verdict Judge(const BootRecord &r, const MachineProfile &profile) {
  const ExpectProfile &expect = profile.expect;
  if (r.passes.empty()) return Fail(r, "never-powered-on", "the machine never powered on");
  if (r.resetLoop) {
    return Fail(r, "reset-loop", "reset loop: the firmware asked for a reset on each of " + std::to_string(r.passes.size()) + " boots");
  }
  const BootPass &last = r.passes.back();
  if (!last.abortReason.empty()) return Fail(r, "aborted", last.abortReason);
  const int resets = ResetCount(r);
  if (expect.resets && resets != *expect.resets) {
    return Fail(r, "resets-unexpected", "the firmware asked for " + std::to_string(resets) + " reset(s), the profile expects " +
                       std::to_string(*expect.resets));
  }
  if (last.pool.badFrees != 0) return Fail(r, "bad-free", std::to_string(last.pool.badFrees) + " bad pool frees");

  if (expect.outcome == "declined") {
    if (last.driverLoaded) return Fail(r, "loaded-unexpectedly", "the driver loaded, but the profile expects it to decline");
    return {true, "boot succeeded: the driver declined to load (entry returned " + last.entryStatus +
                      ", manufacturing mode), as expected"};
  }
  if (!last.driverLoaded) return Fail(r, "declined", "the driver declined to load (entry returned " + last.entryStatus + ")");
  if (last.pool.liveBlocks != 0) return Fail(r, "leak", LeakText(last.pool));
  for (const BootPass &p : r.passes) {
    if (p.secretsInPool != 0) {
      return Fail(r, "secret-in-pool", "a credential or session token was left readable in pool memory at ExitBootServices (" +
                         std::to_string(p.secretsInPool) + " place(s))");
    }
  }

  if (expect.outcome == "disabled") {
    if (last.bound) return Fail(r, "bound-unexpectedly", "the driver bound, but Setup disables it");
    return {true, "boot succeeded: Redfish is disabled in Setup; the driver loaded and bound nothing, as expected"};
  }
  if (expect.outcome == "failed") {
    if (last.bound) return Fail(r, "bound-unexpectedly", "the driver bound, but the profile expects it not to");
    return {true, "boot succeeded: the BMC did not answer, the driver did not bind and the boot went on, as expected"};
  }

  // outcome "success"
  if (!last.bound) {
    std::string why = FirstFailure(r);
    return Fail(r, FirstFailureCode(r), "the driver did not bind to the BMC's NIC" + (why.empty() ? "" : ": " + why));
  }
  if (!last.stopped) return Fail(r, "not-stopped", "Stop did not tear the driver's child down");
  if (r.smbiosRecord.empty() && profile.smbios != "absent") return Fail(r, "no-smbios-record", "no SMBIOS Type 42 record was published");
  if (!r.smbiosRecord.empty()) {
    if (std::string problem = RecordAddressProblem(r); !problem.empty()) return Fail(r, "smbios-record-invalid", problem);
  }
  if (expect.authMode) {
    std::string seen = AuthModeName(r.learned.AuthMode);
    if (seen != *expect.authMode) return Fail(r, "auth-mode-unexpected", "authentication mode " + seen + ", the profile expects " + *expect.authMode);
  }
  // A session whose Location never reached the firmware is beyond its
  // reach; the boot that lost the answer fails on its own account.
  if (int closable = r.sessions.open - r.sessions.unseen; closable > 0) {
    return Fail(r, "session-left-open", std::to_string(closable) + " session(s) left open on the BMC");
  }
  const OutOfMemoryText oom = OutOfMemory(r);

  const bool hasInventory = r.learned.InventoryDataReceived != 0;
  const bool wantUpload = expect.upload.value_or(hasInventory && profile.trigger.protocol != "none");
  const bool uploaded = r.uploadBytes.has_value();
  std::string tail;
  // An upload the firmware could not make for want of memory is the
  // firmware's failure, whatever the BMC served.
  if (!oom.text.empty() && !uploaded && expect.upload.value_or(profile.trigger.protocol != "none")) {
    return Fail(r, "not-uploaded", "the inventory was not uploaded");
  }
  if (wantUpload) {
    if (!uploaded) return Fail(r, "not-uploaded", "the inventory was not uploaded");
    // The PATCH follows every accepted upload; without it the BMC waits
    // for a boot that never tells it it is done.
    if (!r.bootComplete) return Fail(r, "boot-complete-missing", "the inventory was uploaded, but the BMC was not told that boot is complete");
    tail = "inventory uploaded (" + std::to_string(*r.uploadBytes) + " bytes), boot complete";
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
  std::string summary = "driver bound, record published, " + sessions + ", " + tail + resetText;
  // A step the firmware itself reported as short of memory did not do its
  // work, however whole the rest looks.
  if (oom.traced) return Fail(r, "oom", "the rest went on: " + summary);
  return {true, "boot succeeded: " + summary};
}

}  // namespace calyra::sim
