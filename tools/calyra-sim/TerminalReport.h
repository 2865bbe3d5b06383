// The report on the terminal: the boot's timeline, the SMBIOS record, the
// sessions, the cost in handshakes and requests, the upload, the verdict.
#pragma once
#include <cstdint>
#include <ostream>

#include "BootRecord.h"
#include "Verdict.h"

namespace calyra::sim {

struct TerminalStyle {
  bool color = false;
  // Trace lines shown: a level is shown when it shares a bit with the mask
  // (error 0x80000000, info 0x40); 0 hides them all.
  uint32_t traceMask = 0x80000040u;
};

void PrintReport(std::ostream &out, const BootRecord &record, const Verdict &verdict, const TerminalStyle &style);
// The verdict alone, as the report's last line.
void PrintVerdict(std::ostream &out, const Verdict &verdict, const TerminalStyle &style);

}  // namespace calyra::sim
