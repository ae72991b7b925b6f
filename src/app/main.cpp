#include <cstdio>
#include <exception>

#include "app/run.hpp"

int main(int argc, char** argv) noexcept try {
  return quillon::app::Run(argc, argv);
} catch (const std::exception& e) {
  std::fprintf(stderr, "fatal: %s\n", e.what());
  return 1;
}
