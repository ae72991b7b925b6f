// Replays a checked-in corpus through one harness: every regular file of each
// directory named on the command line, in name order, so a crash once found
// and fixed stays fixed in every sanitizer build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator{argv[i], ec}) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // An empty or missing corpus would pass without replaying anything.
    if (ec || files.empty()) {
      std::fprintf(stderr, "%s: no corpus files%s%s\n", argv[i], ec ? ": " : "",
                   ec ? ec.message().c_str() : "");
      return 1;
    }
    std::ranges::sort(files);
    for (const auto& file : files) {
      std::ifstream in{file, std::ios::binary};
      const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "%s: cannot read\n", file.c_str());
        return 1;
      }
      // A copy of exactly the input's size, so ASan sees any read past its end.
      std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
      static const std::uint8_t kNothing = 0;
      const auto* data = input.empty() ? &kNothing : input.data();
      LLVMFuzzerTestOneInput(data, input.size());
    }
    std::printf("%s: replayed %zu inputs\n", argv[i], files.size());
  }
  return 0;
}
