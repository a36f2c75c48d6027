#pragma once
// Connection descriptions: {"id", "type", "params", "hint", "checked"}. The "id" names the kind of
// connection; "params" says how to reach the device (read through connection_params.hpp).
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace connection_kind {
inline constexpr const char* uart_discovery = "uart-*";
inline constexpr const char* uart_cli = "uart-cli";
inline constexpr const char* uart_fpga_flash = "uart-fpgaflash";
inline constexpr const char* net_discovery = "net-discovery";
inline constexpr const char* dante_telnet_flash = "dante-telnet-flash";
}  // namespace connection_kind

// A connection description that cannot be used as it is written: its "id" or "params" missing or
// of the wrong type, or a parameter missing, of the wrong type or out of its range. The text names
// the connection, the member and what it must be, and shows what was found:
//   Connection "dante-telnet-flash": parameter "port" must be a number or a numeric text, got true
//   Connection "uart-*": parameter "vid" must be a number from 0 to 65535, got "0x10000"
//   Connection description: member "id" must be a text, got nothing
// A secret ("password", and any member of a shown value whose name holds "password") is never shown.
class ConnectionParamError : public std::runtime_error {
 public:
  // Where the member sits: the description itself ("id", "params") or its "params".
  enum class Place { Description, Params };

  // `found` is the value found, nullptr when the member is missing. A secret's value is not shown.
  ConnectionParamError(const nlohmann::json& description, Place place, std::string member, std::string expected,
                       const nlohmann::json* found, bool secret = false);

  // The description's "id", "" when it has no text "id".
  const std::string& connection_id() const { return m_connection_id; }
  // The member as the text names it: "id", "params", "vid", "TXT.model".
  const std::string& member() const { return m_member; }
  // What the member must be: "a text", "a number or a numeric text", "a number from 1 to 65535".
  const std::string& expected() const { return m_expected; }

 private:
  std::string m_connection_id;
  std::string m_member;
  std::string m_expected;
};

// The description's "id"; ConnectionParamError when the description has none or it is no text.
std::string connection_id(const nlohmann::json& description);
