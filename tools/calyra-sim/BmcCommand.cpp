// `calyra-sim bmc`: the emulator alone, for curl or another Redfish client.
#include <pthread.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <iostream>

#include "BmcEmulator.h"
#include "Options.h"
#include "Profile.h"
#include "Scenario.h"

namespace calyra::sim {

int RunBmcCommand(const BmcOptions &o) {
  namespace fs = std::filesystem;
  calyra::bmc::Config cfg;
  cfg.bind_address = "127.0.0.1";
  cfg.port = uint16_t(o.port);
  cfg.log_requests = true;
  cfg.mockup_dir = o.mockupDir;
  std::string state = o.stateDir;
  if (state.empty()) {
    // A fresh private folder: a fixed name under the shared temp folder
    // could be made beforehand by someone else, with keys of their choosing.
    state = (fs::temp_directory_path() / "calyra-sim-bmc-XXXXXX").string();
    if (::mkdtemp(state.data()) == nullptr) {
      std::cerr << "calyra-sim bmc: cannot make a state folder\n";
      return 1;
    }
  }
  fs::create_directories(state);
  cfg.state_dir = state;
  if (!o.user.empty()) cfg.accounts.push_back({o.user, ReadPasswordFile(o.passwordFile)});
  MachineProfile unused;
  cfg.faults = ApplyScenario(o.scenario, unused).faults;

  // Blocked before the emulator's threads exist, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  calyra::bmc::Emulator emulator(std::move(cfg));
  std::string error;
  if (!emulator.start(&error)) {
    std::cerr << "calyra-sim bmc: " << error << "\n";
    return 1;
  }
  std::cout << "BMC emulator listening on https://127.0.0.1:" << emulator.port() << "/redfish/v1/\n"
            << "  CA to trust: " << emulator.ca_pem().string() << "\n"
            << "  try: curl --cacert " << emulator.ca_pem().string() << " https://127.0.0.1:" << emulator.port()
            << "/redfish/v1/\n"
            << "Ctrl-C stops it." << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  emulator.stop();
  std::cerr << "calyra-sim bmc: stopped (" << emulator.sessions_opened() << " sessions opened, "
            << emulator.sessions_open() << " still open)\n";
  return 0;
}

}  // namespace calyra::sim
