// The strict configuration reader on arbitrary file contents.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "check.hpp"

using namespace quillon;
using fuzz::Check;

namespace {

bool startsWithLine(std::string_view text) {
  if (!text.starts_with("line ")) return false;
  text.remove_prefix(5);
  const std::size_t digits = text.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && text.substr(digits).starts_with(": ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (fuzz::QuietLogger(), true);
  (void)ready;

  const std::string content(reinterpret_cast<const char*>(data), size);
  const auto config = app::DecodeConfig(content);
  if (config) return 0;

  // The text a failed start shows: one syntax error, or every problem on a
  // line of its own, each saying where it is.
  const std::string_view error = config.error();
  constexpr std::string_view kInvalid = "invalid configuration:";
  if (error.starts_with(kInvalid)) {
    std::string_view rest = error.substr(kInvalid.size());
    Check(rest.starts_with("\n  "), "an invalid configuration names a problem", error);
    // A key is shown as written, so only a line of a key's own problem may
    // hold a line break of the key's.
    bool inKey = false;
    while (!rest.empty()) {
      Check(rest.front() == '\n', "problems are separated by line feeds", error);
      rest.remove_prefix(1);
      const std::string_view line = rest.substr(0, std::min(rest.find('\n'), rest.size()));
      if (line.starts_with("  ") && startsWithLine(line.substr(2))) {
        const std::string_view text = line.substr(line.find(": ") + 2);
        inKey = text.starts_with("field ");
      } else {
        Check(inKey, "each problem is on a line of its own with its line number", error);
      }
      rest.remove_prefix(line.size());
    }
  } else {
    Check(error.starts_with("syntax error: ") ||
              (startsWithLine(error) && error.find(": syntax error: ") != std::string_view::npos),
          "a syntax error says so", error);
    // The parser's own text may quote the offending character, a line feed
    // too; a record shows the error quoted, so that is all it breaks.
  }
  return 0;
}
