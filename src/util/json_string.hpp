#pragma once
// The one JSON string escaper, shared by report bodies and JSON log lines.

#include <string>
#include <string_view>

namespace quillon::util {

// Appends `text` to `out` as a quoted JSON string. Besides what JSON requires,
// < > & become \u003c \u003e \u0026, U+2028/U+2029 are escaped, other control
// characters become \u00XX (no \b or \f), and each byte that is not part of
// valid UTF-8 becomes \ufffd. DEL and all other characters pass as they are.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace quillon::util
