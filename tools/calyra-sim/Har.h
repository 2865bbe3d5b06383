// Every exchange of the boot as a HAR 1.2 log, so it opens in a browser's
// network panel or any HAR viewer. Credentials are already redacted in the
// record; the HAR adds nothing of its own.
#pragma once
#include <chrono>

#include <nlohmann/json.hpp>

#include "BootRecord.h"

namespace calyra::sim {

// epoch: the wall-clock time the record's millisecond offsets count from.
nlohmann::json HarLog(const BootRecord &record, std::chrono::system_clock::time_point epoch);

}  // namespace calyra::sim
