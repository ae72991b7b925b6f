// The JSON string escaper on arbitrary bytes, read back by a JSON reader of
// the harness's own.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/json_string.hpp"

using namespace quillon;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // What a reader must get back: the text, each byte that is not part of
  // valid UTF-8 as U+FFFD.
  std::u32string expected;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = fuzz::ReadUtf8(text, pos);
    expected += cp ? cp->code : U'\uFFFD';
    pos += cp ? cp->size : 1;
  }

  std::string out = "[";
  util::AppendJsonString(out, text);
  Check(out.starts_with("[\"") && out.ends_with('"'), "appended and quoted", out);
  const std::string_view json = std::string_view{out}.substr(1);

  fuzz::JsonReader reader{json};
  const auto decoded = reader.String();
  Check(decoded && reader.pos() == json.size(), "one JSON string", json);
  Check(*decoded == expected, "reads back as the text", json);
  Check(fuzz::ValidUtf8(json), "valid UTF-8", json);
  // Safe to embed in HTML and in JavaScript source as well.
  Check(json.find_first_of("<>&") == std::string_view::npos, "no raw < > &", json);
  Check(json.find("\xE2\x80\xA8") == std::string_view::npos &&
            json.find("\xE2\x80\xA9") == std::string_view::npos,
        "no raw line or paragraph separator", json);
  return 0;
}
