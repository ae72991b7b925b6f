#pragma once
// Gzip for request bodies: one whole buffer at a time into a reused one.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::morvel {

class Gzip {
 public:
  // The worked diagnostic body: 1,019 bytes at level 1, 884 at 6, for about
  // four times the CPU (quillon.yml(5), "Compression").
  static constexpr int kLevel = 1;

  // Throws std::bad_alloc when zlib cannot set up.
  explicit Gzip(int level = kLevel);
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // `in` as one gzip member (no name, no time, so equal input gives equal
  // bytes), valid until the next call; the failure's text otherwise.
  std::expected<std::string_view, std::string> compress(std::string_view in);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::string out_;
};

}  // namespace quillon::morvel
