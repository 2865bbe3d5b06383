// Bytes from the BMC are whatever it sent: not always UTF-8, sometimes with
// control characters. These turn them into text the reports can always
// carry (JSON needs UTF-8) and the terminal can always show (no escape
// sequence reaches it).
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calyra::sim {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool IsUtf8(std::string_view bytes);

// The UTF-8 sequences kept, every other byte written as \xNN ("Caf\xE9").
std::string EscapeNonUtf8(std::string_view bytes);

// For the terminal: as EscapeNonUtf8, and control characters (C0 but tab,
// DEL, C1) written as \xNN or \u{NN} too, so ESC, BEL or an OSC sequence
// shows as text instead of acting on the terminal.
std::string TerminalSafe(std::string_view bytes);

std::string Base64(std::string_view bytes);

// Every string and member name in the tree made UTF-8 (EscapeNonUtf8), so
// dumping it never throws.
void MakeUtf8(nlohmann::json &tree);

}  // namespace calyra::sim
