// Whole boots in which one pool allocation fails: for every N from 1 to the
// number of allocations an unfailed boot makes (counted from the driver's
// load), the N-th fails and the boot must still end honestly:
//
// - no crash, no bad free, no pool block the driver left live at Stop;
// - no session left open on the BMC that the firmware could have closed. A
//   session is one the firmware could have closed when the BMC's answer that
//   made it (201 with a Location) reached the firmware through the REST
//   transport: from then on the Location was in the firmware's hands. A
//   session whose answer the transport lost (the BMC answered, the exchange
//   failed on the firmware's side) is beyond its reach;
// - either the unfailed boot's result, exactly (verdict success, the same
//   Type 42 record bytes, the same uploaded bytes, boot complete, the same
//   links and values CALYRA_PROTOCOL hands out), or a failed verdict that
//   says the firmware ran out of memory, with the boot step and the status.
//
// The optimised build sweeps every N; the sanitizer build a fixed sample
// (the first 40, then every k-th, and the last), so it stays within minutes.
// Each criterion is its own test over one shared sweep per scenario, and each
// prints the outcome table.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "CalyraBuildConfig.h"
#include "InProcessBoot.h"
#include "Scenario.h"
#include "SimRunner.h"

namespace calyra::sim::test {
namespace {

#if defined(CALYRA_SWEEP_SAMPLED)
constexpr bool kSampled = true;
#else
constexpr bool kSampled = false;
#endif
constexpr uint64_t kSampleHead = 40;
constexpr uint64_t kSampleStride = 3;

// One boot, in process, as `calyra-sim boot [--scenario S]` runs it.
struct Boot {
  BootRecord record;
  Verdict verdict;
};

class BootMaker {
 public:
  explicit BootMaker(std::string scenario) : scenario_(std::move(scenario)) {
    profile_ = LoadProfile("");
    effect_ = ApplyScenario(scenario_, profile_);
    redactor_.AddSecret(CALYRA_BUILD_FW_PASSWORD);
  }

  Boot Run(uint64_t failAt) {
    // A fresh BMC and NV store per boot; the BMC's keys are made once.
    InProcessSettings settings;
    settings.profile = profile_;
    settings.faults = effect_.faults;
    settings.strapLevel = effect_.strapLevel;
    settings.failAllocationAt = failAt;
    settings.keysDir = keys_.path();
    InProcessBoot run = BootInProcess(settings, redactor_);
    Boot b;
    b.record = std::move(run.record);
    b.record.scenario = scenario_;
    b.verdict = std::move(run.verdict);
    return b;
  }

 private:
  std::string scenario_;
  MachineProfile profile_;
  ScenarioEffect effect_;
  Redactor redactor_;
  TempDir keys_;
};

// What other drivers and the OS get from the boot, for comparison with the
// unfailed boot.
std::string LearnedText(const Learned &l) {
  std::ostringstream o;
  o << l.present << '|' << l.ServiceUuid << '|' << l.RedfishVersion << '|' << l.SessionsUri << '|'
    << l.InventoryDataUri << '|' << l.SystemUri << '|' << l.ChassisUri << '|' << l.InventoryDataReceived << '|'
    << l.AuthMode;
  for (const auto *links : {&l.SystemLinks, &l.ChassisLinks}) {
    o << "|[";
    for (const LinkEntry &e : *links) o << e.Name << '=' << e.Link << ';';
    o << ']';
  }
  return o.str();
}

// Outcome kinds. The first two are honest; every other is a fault.
constexpr const char *kSameSuccess = "success, same data as the unfailed boot";
constexpr const char *kNamedFailure = "failure naming the step and the status";
constexpr const char *kNamedBySimulator = "failure naming the step and the status, the firmware's trace silent";
constexpr const char *kNotReached = "allocation not reached (boot made fewer)";
constexpr const char *kBadFree = "bad pool free";
constexpr const char *kLeak = "pool blocks left live by the driver";
constexpr const char *kSessionOpen = "closable session left open on the BMC";
constexpr const char *kWrongData = "success with other data than the unfailed boot";
constexpr const char *kUnnamed = "failure not naming the out-of-memory step and status";
constexpr const char *kNotStopped = "bound but Stop did not tear down";

struct Outcome {
  uint64_t n = 0;
  std::vector<std::string> kinds;  // one honest kind, or one or more faults
  std::string detail;              // verdict and what differs
};

struct Sweep {
  std::string scenario;
  uint64_t allocations = 0;  // of the unfailed boot
  double seconds = 0;
  std::vector<Outcome> outcomes;
  std::string baselineVerdict;
};

std::vector<uint64_t> SweepPoints(uint64_t total) {
  std::vector<uint64_t> out;
  for (uint64_t n = 1; n <= total; ++n) {
    if (!kSampled || n <= kSampleHead || n % kSampleStride == 0 || n == total) out.push_back(n);
  }
  return out;
}

// The N being run, for a crash report: a crash takes the test down, and the
// N must be in its output.
volatile sig_atomic_t gCurrentN = 0;

void ReportCrash(int sig) {
  char line[96];
  int len = std::snprintf(line, sizeof line, "\nallocation sweep: crashed (signal %d) with allocation %ld failed\n", sig,
                          long(gCurrentN));
  if (len > 0) (void)!::write(2, line, size_t(len));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

Outcome Classify(uint64_t n, const Boot &b, const Boot &base) {
  Outcome o;
  o.n = n;
  const BootRecord &r = b.record;
  const BootPass &pass = r.passes.front();
  auto fault = [&](const char *kind, const std::string &why) {
    o.kinds.push_back(kind);
    o.detail += (o.detail.empty() ? "" : "; ") + why;
  };
  for (const BootPass &p : r.passes) {
    if (p.pool.badFrees != 0) fault(kBadFree, std::to_string(p.pool.badFrees) + " bad frees");
    if (p.pool.liveBlocks != 0) {
      fault(kLeak, std::to_string(p.pool.liveBlocks) + " blocks (" + std::to_string(p.pool.liveBytes) + " bytes) live");
    }
    if (p.bound && !p.stopped) fault(kNotStopped, "Stop did not tear the child down");
  }
  if (int closable = r.sessions.open - r.sessions.unseen; closable > 0) {
    fault(kSessionOpen, std::to_string(closable) + " of " + std::to_string(r.sessions.open) + " open");
  }
  if (b.verdict.ok) {
    std::string differs;
    if (r.smbiosRecord != base.record.smbiosRecord) differs += " Type 42 record;";
    if (r.upload != base.record.upload) differs += " upload;";
    if (r.bootComplete != base.record.bootComplete) differs += " boot complete;";
    if (LearnedText(r.learned) != LearnedText(base.record.learned)) differs += " CALYRA_PROTOCOL data;";
    if (!differs.empty()) fault(kWrongData, "differs in" + differs + " verdict: " + b.verdict.line);
  } else if (b.verdict.line.find("ran out of memory (Out of Resources) during ") == std::string::npos) {
    fault(kUnnamed, b.verdict.line);
  }
  if (o.kinds.empty()) {
    if (pass.pool.failedAllocations == 0) {
      o.kinds.push_back(kNotReached);
    } else {
      const bool silent = b.verdict.line.find("its trace does not say where") != std::string::npos;
      o.kinds.push_back(b.verdict.ok ? kSameSuccess : silent ? kNamedBySimulator : kNamedFailure);
    }
    o.detail = b.verdict.line;
  } else if (o.detail.find(b.verdict.line) == std::string::npos) {
    o.detail += "; verdict: " + b.verdict.line;
  }
  return o;
}

Sweep RunSweep(const std::string &scenario) {
  Sweep s;
  s.scenario = scenario;
  BootMaker maker(scenario);
  const Boot base = maker.Run(0);
  s.baselineVerdict = base.verdict.line;
  EXPECT_TRUE(base.verdict.ok) << base.verdict.line;
  EXPECT_TRUE(base.record.upload.has_value());
  s.allocations = base.record.passes.front().pool.allocations;
  auto start = std::chrono::steady_clock::now();
  auto oldSegv = ::signal(SIGSEGV, ReportCrash);
  auto oldAbrt = ::signal(SIGABRT, ReportCrash);
  auto oldBus = ::signal(SIGBUS, ReportCrash);
  for (uint64_t n : SweepPoints(s.allocations)) {
    gCurrentN = sig_atomic_t(n);
    s.outcomes.push_back(Classify(n, maker.Run(n), base));
  }
  ::signal(SIGSEGV, oldSegv);
  ::signal(SIGABRT, oldAbrt);
  ::signal(SIGBUS, oldBus);
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s;
}

std::string Table(const Sweep &s) {
  std::map<std::string, std::vector<uint64_t>> byKind;
  for (const Outcome &o : s.outcomes)
    for (const std::string &k : o.kinds) byKind[k].push_back(o.n);
  std::ostringstream t;
  t << "allocation sweep, scenario " << (s.scenario.empty() ? "default (session mode)" : s.scenario) << ": "
    << s.allocations << " allocations per unfailed boot, " << s.outcomes.size() << " boots"
    << (kSampled ? " (sampled)" : "") << " in " << s.seconds << " s\n";
  for (const auto &[kind, ns] : byKind) {
    t << "  " << ns.size() << "  " << kind;
    const bool honest = kind == kSameSuccess || kind == kNamedFailure || kind == kNamedBySimulator;
    if (!honest) {
      t << ": N =";
      for (uint64_t n : ns) t << ' ' << n;
    }
    t << "\n";
  }
  return t.str();
}

class AllocationSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *scenario : {"", "session-expiry"}) {
      sweeps_.push_back(RunSweep(scenario));
      std::printf("%s", Table(sweeps_.back()).c_str());
    }
    std::fflush(stdout);
  }
  static void TearDownTestSuite() { sweeps_.clear(); }

  // Fails with every N whose outcome has one of the kinds, and its reason.
  static void ExpectNone(std::initializer_list<const char *> kinds) {
    for (const Sweep &s : sweeps_) {
      ASSERT_GT(s.allocations, 0u);
      ASSERT_FALSE(s.outcomes.empty());
      for (const Outcome &o : s.outcomes) {
        for (const char *kind : kinds) {
          if (std::find(o.kinds.begin(), o.kinds.end(), kind) != o.kinds.end()) {
            ADD_FAILURE() << (s.scenario.empty() ? "default" : s.scenario) << ", allocation " << o.n
                          << " failed: " << kind << ": " << o.detail;
          }
        }
      }
    }
  }

  static std::vector<Sweep> sweeps_;
};
std::vector<Sweep> AllocationSweep::sweeps_;

TEST_F(AllocationSweep, NoBadFreeAndStopTearsDown) { ExpectNone({kBadFree, kNotStopped}); }

// A failed session close (refused, or not sent) and a record torn down with a
// session half stored release the token and the Location too.
TEST_F(AllocationSweep, NoPoolBlockLeftLive) { ExpectNone({kLeak}); }

TEST_F(AllocationSweep, NoClosableSessionLeftOpen) { ExpectNone({kSessionOpen}); }

TEST_F(AllocationSweep, SameDataOrAFailureNamingStepAndStatus) { ExpectNone({kWrongData, kUnnamed}); }

// Every N of the sweep reached its allocation: the count is the boot's.
TEST_F(AllocationSweep, EveryFailureWasInjected) { ExpectNone({kNotReached}); }

}  // namespace
}  // namespace calyra::sim::test
