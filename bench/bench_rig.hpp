#pragma once
// The simulated hardware the benchmarks run on: one FT2232H (or the full-speed FT2232D with the same
// ids) at USB location 1-2.3 with full timing.
#include <nlohmann/json.hpp>

namespace bench_rig {

inline constexpr const char* key = "1-2.3";

// A scenario with timing on and one dual-interface chip whose interfaces A and B carry these models.
inline nlohmann::json scenario(const nlohmann::json& a, const nlohmann::json& b, bool high_speed = true) {
  return {{"timing", true},
          {"chips", {{{"vid", "0x0403"}, {"pid", "0x6010"}, {"bus", 1}, {"ports", {2, 3}}, {"high_speed", high_speed},
                      {"interfaces", {{"A", a}, {"B", b}}}}}}};
}

}  // namespace bench_rig
