#include "morvel/gzip.hpp"

#include <zlib.h>

#include <limits>
#include <new>

namespace quillon::morvel {

namespace {

// 15 bits of window, and 16 more for zlib's gzip wrapper instead of its own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

}  // namespace

// The deflate state is made once: setting it up costs more than a small body.
struct Gzip::Stream {
  z_stream z{};
  ~Stream() { deflateEnd(&z); }
};

Gzip::Gzip(int level) : stream_(std::make_unique<Stream>()) {
  if (deflateInit2(&stream_->z, level, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc{};
  }
}

Gzip::~Gzip() = default;

std::expected<std::string_view, std::string> Gzip::compress(std::string_view in) {
  z_stream& z = stream_->z;
  if (in.size() > std::numeric_limits<uInt>::max() / 2)
    return std::unexpected(std::string{"gzip: body too large"});
  if (deflateReset(&z) != Z_OK) return std::unexpected(std::string{"gzip: cannot reset"});
  // Room for the worst case, so one call finishes.
  const uLong bound = deflateBound(&z, static_cast<uLong>(in.size()));
  out_.resize(bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out_.data());
  z.avail_out = static_cast<uInt>(out_.size());
  const int rc = deflate(&z, Z_FINISH);
  out_.resize(out_.size() - z.avail_out);
  if (rc != Z_STREAM_END) {
    return std::unexpected(std::string{"gzip: "} + (z.msg != nullptr ? z.msg : "cannot compress"));
  }
  return std::string_view{out_};
}

}  // namespace quillon::morvel
