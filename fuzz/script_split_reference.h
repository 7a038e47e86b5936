// The language's statement split and command parser written as its rules state them, character
// by character: the reference that the script parser's trees must equal.
#pragma once

#include <string_view>

#include "script/code_packet.h"

namespace fuzz {

// Appends one command per statement of `text` to `packet`; returns the number of syntax errors
// the text itself reports (nested blocks report none).
int reference_split(script::Skript_ACodePacket& packet, std::string_view text);

}  // namespace fuzz
