#pragma once
// A `std::unique_ptr` deleter that calls a C library's release function, so
// that its handles are owned like any other object:
//   using Bio = std::unique_ptr<BIO, util::Releaser<BIO_free>>;

namespace quillon::util {

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

}  // namespace quillon::util
