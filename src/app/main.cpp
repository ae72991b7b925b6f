#include <cstdio>
#include <exception>

#include "app/run.hpp"

int main(int argc, char** argv) noexcept try {
  return quillon::app::Run(argc, argv);
} catch (const std::exception& e) {
  // Status 1 belongs to the fatal record; anything unforeseen is a stop.
  std::fprintf(stderr, "%s\n", e.what());
  return 2;
}
