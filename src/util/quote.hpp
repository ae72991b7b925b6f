#pragma once
// Double-quoted text with backslash escapes, as text log lines and error
// texts that name a path show it.

#include <string>
#include <string_view>

namespace quillon::util {

// Appends `text` in double quotes: \" and \\; \a \b \f \n \r \t \v; other
// control characters, DEL and each byte that is not valid UTF-8 as \xNN;
// other characters that are not printable as \uNNNN or \UNNNNNNNN; the rest
// as itself. Never fails.
void AppendQuoted(std::string& out, std::string_view text);

// `text` quoted as by AppendQuoted.
std::string Quote(std::string_view text);

}  // namespace quillon::util
