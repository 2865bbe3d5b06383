// Variables across resets and crashes, the boot runner, and the platform
// services every machine starts with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "GpioDevice.h"
#include "Library/DebugLib.h"
#include "Library/UefiLib.h"
#include "NvStore.h"
#include "Platform.h"
#include "Protocol/DebugOutput.h"
#include "Protocol/Gpio.h"
#include "Variables.h"

namespace calyra::host {
namespace {

// Drives simulated machines through the UEFI tables gRT and gBS and checks what each machine's
// variable store, trace and GPIO pads then show. A test that builds a Machine itself calls
// MakeCurrent before it touches those globals, since Set and Get name no machine and reach the
// current one. The variable tests share one store path per test, so a reboot is modelled by
// building another Machine or NvStore on the same options and seeing what the file alone brought
// over. Counting nv().writes() around a step shows whether the step reached the file.
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Gives each test a private directory and options whose store path lies in it. Files a test puts
// beside the store, such as those with a suffix on its name, go away with the directory.
class NvTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name does the
    // same for tests within one process.
    dir = std::filesystem::temp_directory_path() /
          ("calyra-nv-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown may have left a directory of
    // this very name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Only the path is set here; no file exists yet, so the first machine of a test starts without
    // a store.
    options.nvStorePath = (dir / "nv.bin").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  MachineOptions options;
};

// A failed ASSERT_EQ returns from this helper only, and the calling test runs on. The size passed
// is the byte count without a terminator.
void Set(const CHAR16 *name, UINT32 attrs, const std::string &value) {
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(name), &gCalyraSetupVariableGuid, attrs, value.size(),
                             const_cast<char *>(value.data())),
            EFI_SUCCESS);
}

std::string Get(const CHAR16 *name) {
  char buf[64] = {};
  UINTN size = sizeof buf;
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(name), &gCalyraSetupVariableGuid, nullptr, &size, buf))) {
    return "<none>";
  }
  // GetVariable has set size to the length of the value, so the string does not depend on a
  // terminating NUL.
  return std::string(buf, size);
}

TEST_F(NvTempDir, GetVariableProbesSizeAndReturnsAttributes) {
  Machine machine(options);
  machine.MakeCurrent();
  Set(u"Setup", kNv, "abcdef");
  UINT32 attrs = 0;
  // Two bytes cannot hold the six of "abcdef": the call must fail and still report the needed size
  // and the attributes.
  UINTN size = 2;
  char small[2];
  EXPECT_EQ(gRT->GetVariable(const_cast<CHAR16 *>(u"Setup"), &gCalyraSetupVariableGuid, &attrs, &size, small),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(attrs, kNv);
  EXPECT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"Setup"), &gCalyraSetupVariableGuid, kVolatile, 1,
                             const_cast<char *>("x")),
            EFI_INVALID_PARAMETER);  // a variable keeps its attributes
  // Writing zero bytes deletes the variable, which is why repeating the same call below finds
  // nothing to delete.
  EXPECT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"Setup"), &gCalyraSetupVariableGuid, kNv, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Setup"), "<none>");
  EXPECT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"Setup"), &gCalyraSetupVariableGuid, kNv, 0, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(NvTempDir, GetNextVariableNameWalksEveryVariableOnce) {
  Machine machine(options);
  machine.MakeCurrent();
  // B goes in before A, so the expected order B, A cannot come from a walk sorted by name alone.
  Set(u"B", kNv, "1");
  Set(u"A", kVolatile, "2");
  // The empty name starts the walk. After that, name and guid carry the position from one call to
  // the next and must not be cleared inside the loop.
  CHAR16 name[32] = {0};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    // The size is both input and output, so each round has to offer the whole buffer again.
    UINTN size = sizeof name;
    EFI_STATUS s = gRT->GetNextVariableName(&size, name, &guid);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    seen.emplace_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"B", u"A"}));
}

TEST_F(NvTempDir, NonVolatileVariablesSurviveAResetVolatileOnesDoNot) {
  Platform platform(options);
  // The body runs once per boot. The first boot finds no Count, stores both variables and resets;
  // ResetSystem must not return, or the Scratch check below would run in that same boot and fail.
  // The second boot finds Count and runs to the end.
  auto settled = platform.RunUntilSettled([](Machine &m) {
    if (Get(u"Count") == "<none>") {
      Set(u"Count", kNv, "1");
      Set(u"Scratch", kVolatile, "gone");
      gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
    }
    EXPECT_EQ(Get(u"Count"), "1");
    EXPECT_EQ(Get(u"Scratch"), "<none>");
  });
  ASSERT_EQ(settled.boots.size(), 2u);
  EXPECT_TRUE(settled.boots[0].resetRequested);
  EXPECT_EQ(settled.boots[0].resetType, EfiResetWarm);
  EXPECT_FALSE(settled.boots[1].resetRequested);
  EXPECT_FALSE(settled.resetLoop);
}

TEST_F(NvTempDir, ResetLoopIsDetectedAndStopped) {
  Platform platform(options);
  int boots = 0;
  // Every boot asks for another reset, so this body would never settle; the runner has to give up
  // after the third boot.
  auto settled = platform.RunUntilSettled([&](Machine &) {
    ++boots;
    gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  });
  EXPECT_TRUE(settled.resetLoop);
  EXPECT_EQ(boots, 3);
}

TEST_F(NvTempDir, CrashDuringAWriteKeepsTheOldContents) {
  {
    Machine machine(options);
    machine.MakeCurrent();
    Set(u"Kept", kNv, "old");
    machine.variables().nv().CrashBeforeNextRename();
    std::string v = "new";
    EXPECT_THROW(gRT->SetVariable(const_cast<CHAR16 *>(u"Kept"), &gCalyraSetupVariableGuid, kNv, v.size(), v.data()),
                 SimulatedCrash);
  }
  Machine next(options);
  next.MakeCurrent();
  EXPECT_EQ(Get(u"Kept"), "old");
  // The store works on after the crash.
  Set(u"Kept", kNv, "new");
  Machine third(options);
  third.MakeCurrent();
  EXPECT_EQ(Get(u"Kept"), "new");
}

TEST_F(NvTempDir, WriteThatChangesNothingLeavesTheFileAlone) {
  Machine machine(options);
  machine.MakeCurrent();
  NvStore &nv = machine.variables().nv();
  Set(u"Setup", kNv, "abc");
  // Pins the starting point: creating the file with its first value counts as one write.
  ASSERT_EQ(nv.writes(), 1u);
  // Each row: what is done, and whether the stored bytes change.
  const struct {
    // The rows run in order on one machine and build on each other: the Put of 'a', 'b', 'd'
    // changes nothing only because the "other bytes" row stored "abd".
    const char *what;
    std::function<void()> act;
    bool rewrites;
  } cases[] = {
      {"same bytes again", [] { Set(u"Setup", kNv, "abc"); }, false},
      {"other bytes", [] { Set(u"Setup", kNv, "abd"); }, true},
      {"erase of a variable never stored", [&] { nv.Erase({u"Never", gCalyraSetupVariableGuid}); }, false},
      {"platform Put of the stored value", [&] { machine.variables().Put(u"Setup", gCalyraSetupVariableGuid, kNv, {'a', 'b', 'd'}); }, false},
      {"platform Put of a new value", [&] { machine.variables().Put(u"Setup", gCalyraSetupVariableGuid, kNv, {'x'}); }, true},
      {"volatile write", [] { Set(u"Scratch", kVolatile, "v"); }, false},
  };
  for (const auto &c : cases) {
    // Read again for every row, so each row is judged by its own change and not by the running
    // total.
    const uint64_t before = nv.writes();
    c.act();
    EXPECT_EQ(nv.writes(), before + (c.rewrites ? 1 : 0)) << c.what;
  }
  Machine next(options);
  next.MakeCurrent();
  EXPECT_EQ(Get(u"Setup"), "x");
}

TEST_F(NvTempDir, CorruptStoreIsReportedNotSilentlyEmptied) {
  { std::ofstream(options.nvStorePath) << "garbage that is not a store"; }
  EXPECT_THROW(NvStore store(options.nvStorePath), std::runtime_error);
}

TEST(PlatformServices, DebugOutputKeepsEachMessageWithLevelAndModule) {
  Machine machine;
  machine.MakeCurrent();
  DebugPrint(DEBUG_ERROR, "CALYRA: %a failed: %r\n", "Start", EFI_NOT_FOUND);
  // A line break inside a message does not split it: this is one entry in the trace.
  DebugPrint(DEBUG_INFO, "two\nlines\n");
  DebugPrint(DEBUG_VERBOSE, "dropped by the library mask\n");
  ASSERT_EQ(machine.trace().lines().size(), 2u);
  EXPECT_EQ(machine.trace().lines()[0].level, DEBUG_ERROR);
  EXPECT_EQ(machine.trace().lines()[0].module, "Calyra");
  EXPECT_EQ(machine.trace().lines()[0].text, "CALYRA: Start failed: Not Found\n");
  EXPECT_EQ(machine.trace().lines()[1].text, "two\nlines\n");
  ASSERT_TRUE(machine.trace().asserts().empty());
  // This is the firmware library's macro, not a gtest one. The failure is recorded and execution
  // goes on, so the checks below can read the entry.
  ASSERT(1 == 2);
  ASSERT_EQ(machine.trace().asserts().size(), 1u);
  EXPECT_EQ(machine.trace().asserts()[0].expression, "1 == 2");
  EXPECT_EQ(machine.trace().asserts()[0].module, "Calyra");
}

TEST(PlatformServices, OldRevisionUsesThePlainForms) {
  MachineOptions options;
  // With this revision the message is still formatted, but its trace entry has an empty module
  // name.
  options.debugOutputRevision = 0x10000;
  Machine machine(options);
  machine.MakeCurrent();
  DebugPrint(DEBUG_INFO, "plain %d\n", 7);
  ASSERT_EQ(machine.trace().lines().size(), 1u);
  EXPECT_EQ(machine.trace().lines()[0].module, "");
  EXPECT_EQ(machine.trace().lines()[0].text, "plain 7\n");
}

TEST(PlatformServices, GpioStrapReadsLevelOrConfiguredError) {
  // The level and status configure the strap; rxBit matters only in rows where the read succeeds.
  struct Case {
    int level;
    EFI_STATUS status;
    EFI_STATUS expected;
    UINT32 rxBit;
  };
  constexpr Case cases[] = {
      {1, EFI_SUCCESS, EFI_SUCCESS, CALYRA_GPIO_PAD_CONFIG_RX_STATE},
      {0, EFI_SUCCESS, EFI_SUCCESS, 0},
      {1, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, 0},
      {1, EFI_UNSUPPORTED, EFI_UNSUPPORTED, 0},
  };
  for (const Case &c : cases) {
    MachineOptions options;
    options.strapLevel = c.level;
    options.strapReadStatus = c.status;
    Machine machine(options);
    machine.MakeCurrent();
    CALYRA_GPIO_PROTOCOL *gpio = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(&gCalyraGpioProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gpio)), EFI_SUCCESS);
    // Starts with all bits set, so in the level 0 row a read that reports success without writing
    // the value would leave the RX bit on and fail.
    UINT32 value = 0xFFFFFFFF;
    EXPECT_EQ(gpio->ReadPadConfig(gpio, kStrapPad, 0, &value), c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(value & CALYRA_GPIO_PAD_CONFIG_RX_STATE, c.rxBit);
    }
    // Other pads do not exist on this board, whatever the strap does.
    EXPECT_EQ(gpio->ReadPadConfig(gpio, 0x03040014, 0, &value), EFI_INVALID_PARAMETER);
  }
}

}  // namespace
}  // namespace calyra::host
