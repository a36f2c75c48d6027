// The diagnostics writer: framing and masked passwords.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/diagnostics.hpp"

namespace {

TEST(Diagnostics, MasksPasswordsAtAnyDepthAndFramesWithTwoLineEnds) {
  const nlohmann::json value = {
      {"password", "top"},
      {"connections", {{{"params", {{"password", 1234}, {"user", "admin"}}}}}},
      {"note", "password"},
  };
  std::ostringstream out;
  diagnostics::write_json(out, value);
  EXPECT_EQ(out.str(),
            "\n\n{\"connections\":[{\"params\":{\"password\":\"********\",\"user\":\"admin\"}}],"
            "\"note\":\"password\",\"password\":\"********\"}\n\n");
}

}  // namespace
