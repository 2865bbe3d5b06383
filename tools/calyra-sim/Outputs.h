// The report files of `calyra-sim boot` (--json, --har, --junit,
// --smbios-dump): checked before the boot, so a path that cannot be written
// is a usage error and not a surprise after a minute-long boot; written
// after it, with every failure told.
#pragma once
#include <string>

namespace calyra::sim {

// "-" is standard output.
inline bool IsStdout(const std::string &path) { return path == "-"; }

// Why `path` cannot be written, or empty when it can. An existing file is
// opened for appending and left as it was; a missing one is created and
// removed again.
std::string OutputProblem(const std::string &path);

// Writes the whole text (replacing the file) or says why it could not.
bool WriteOutput(const std::string &path, const std::string &text, std::string *error);

}  // namespace calyra::sim
