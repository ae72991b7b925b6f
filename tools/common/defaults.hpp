#pragma once
// Defaults the tools share with the example configurations.

namespace quillon::tools {

// The ports of the production example configuration (packaging/quillon.yml).
inline constexpr int kProductionDiagPort = 5000;
inline constexpr int kProductionSwvPort = 5001;

}  // namespace quillon::tools
