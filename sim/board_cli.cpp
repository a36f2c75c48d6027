/*
 * Plays the board's command line as a device model: bytes from the chip layer go in one at a time,
 * and answers go back through UartOutput. uart_byte sorts out noise and line ends and collects the
 * rest in m_line; a line end makes execute take that line, note it for the report and choose the
 * reply. Replies carry a start time counted from the arrival of the line end, and the chip layer
 * spaces their bytes.
 */
#include "sim/board_cli.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario.hpp"

namespace sim {

namespace {

constexpr const char* default_prompt = "KVX>";
constexpr const char* line_end = "\r\n";
constexpr const char* identity_command = "id";
constexpr const char* unknown_command_reply = "unknown command";
constexpr int board_baudrate = 115200;
constexpr double baudrate_tolerance = 0.03;   // a UART receiver copes with about 3 % of rate error
constexpr std::size_t line_limit = 256;       // the board's line buffer

// The received line as printable text for the report (bytes outside ASCII as \xNN).
std::string printable(const std::string& line) {
  // Escaping keeps the report valid UTF-8, which the JSON library demands when it writes text out.
  // The loop variable is unsigned so that both hex digits index within 0 to 15: 0x8A becomes \x8A.
  std::string out;
  for (const unsigned char c : line) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

nlohmann::json default_identity() {
  return {{"model", "KVX-1"}, {"web", {{"fw", "1.0.0"}}}, {"main", {{"hw", "1"}, {"fw", "1.0.0"}}}};
}

class BoardCli final : public DeviceModel {
 public:
  // The identity is looked up only after contains, because operator[] on a const JSON object
  // requires the key to exist.
  explicit BoardCli(const nlohmann::json& params)
      : m_prompt(params.value("prompt", default_prompt)),
        m_identity(params.contains("identity") ? params["identity"] : default_identity()),
        m_silent(params.value("silent", false)),
        m_wake_delay(delay(params, "wake_delay_ms")),
        m_reply_delay(delay(params, "reply_delay_ms")) {
    if (params.contains("id_reply_raw")) m_id_reply_raw = params["id_reply_raw"].get<std::string>();
  }

  void uart_byte(std::uint8_t byte, const LineSettings& host_line, Clock::time_point at, UartOutput& out) override {
    ++m_bytes;
    if (!frame_matches(host_line)) {
      // A character sent with another rate or frame reaches the board's UART as noise with a
      // framing error: never a line end, never a letter of a command.
      ++m_garbled;
      // Setting the top bit keeps noise from ending a line or matching a command: a garbled LF,
      // 0x0A, is stored as 0x8A.
      append(static_cast<char>(byte | 0x80));
      m_after_lf = false;
      return;
    }
    // The LF has already run the command; without this check the CR would run an empty one and
    // draw an extra prompt. A CR that does not follow an LF ends a line by itself.
    if (byte == '\r' && m_after_lf) {   // the CR of the LF CR command terminator
      m_after_lf = false;
      return;
    }
    m_after_lf = byte == '\n';
    if (byte == '\n' || byte == '\r') {
      execute(at, out);
      return;
    }
    append(static_cast<char>(byte));
  }

  // A half-received line therefore survives a reset of the chip.
  void chip_reset() override {}

  nlohmann::json report() const override {
    return {{"commands", m_commands},
            {"bytes_received", m_bytes},
            {"garbled_bytes", m_garbled},
            {"wake_replies", m_wake_replies},
            {"id_replies", m_id_replies}};
  }

 private:
  static Clock::duration delay(const nlohmann::json& params, const char* name) {
    if (!params.contains(name)) return Clock::duration::zero();
    return std::chrono::milliseconds(scenario_number(params[name], name));
  }

  static bool frame_matches(const LineSettings& line) {
    // At 3 % the accepted rates run from 111744 to 118656 baud.
    const double error = std::abs(line.baudrate - board_baudrate) / static_cast<double>(board_baudrate);
    return error <= baudrate_tolerance && line.data_bits == 8 && line.parity == 'N' && line.stop_bits == 1;
  }

  void append(char c) {
    // Characters past the limit are dropped, and the line end then runs the shortened line.
    if (m_line.size() < line_limit) m_line.push_back(c);
  }

  void reply(const std::string& text, Clock::time_point start, UartOutput& out) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    out.send(bytes, start);
  }

  void execute(Clock::time_point at, UartOutput& out) {
    std::string command;
    // The swap leaves m_line empty for the next command, also when the board is silent and returns
    // early below.
    command.swap(m_line);
    m_commands.push_back(printable(command));
    if (m_silent) return;
    if (command.empty()) {
      ++m_wake_replies;
      reply(line_end + m_prompt, at + m_wake_delay, out);
    } else if (command == identity_command) {
      ++m_id_replies;
      const std::string body = m_id_reply_raw ? *m_id_reply_raw : nlohmann::json{{"id", m_identity}}.dump();
      reply(body + line_end + m_prompt, at + m_reply_delay, out);
    } else {
      // Starts without a delay; the two delay parameters apply to the prompt and identity replies.
      reply(std::string(unknown_command_reply) + line_end + m_prompt, at, out);
    }
  }

  std::string m_prompt;
  nlohmann::json m_identity;
  std::optional<std::string> m_id_reply_raw;
  bool m_silent;
  Clock::duration m_wake_delay;
  Clock::duration m_reply_delay;

  std::string m_line;
  bool m_after_lf = false;
  nlohmann::json m_commands = nlohmann::json::array();
  std::uint64_t m_bytes = 0;
  std::uint64_t m_garbled = 0;
  int m_wake_replies = 0;
  int m_id_replies = 0;
};

}  // namespace

std::unique_ptr<DeviceModel> make_board_cli(const nlohmann::json& params) {
  return std::make_unique<BoardCli>(params);
}

}  // namespace sim
