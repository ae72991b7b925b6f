#include "app/run.hpp"

namespace quillon::app {

int Run(int, char**) { return 0; }

}  // namespace quillon::app
