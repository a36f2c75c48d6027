#pragma once
// The board's text command line on interface A of its FTDI chip: 115200 baud 8N1, commands ending
// in LF CR, replies ending in a prompt of three capital letters and ">". Opens the chip by its
// device key (see devices/ftdi_helpers.hpp) and runs the identity query.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct ftdi_context;

class KorvexFtdiDevice {
 public:
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  class CommunicationError : public Error {
   public:
    using Error::Error;
  };
  class NotFoundError : public Error {
   public:
    using Error::Error;
  };
  class TimeoutError : public Error {
   public:
    using Error::Error;
  };

  static constexpr std::string_view not_found_text = "Can't find FTDI USB device for key ";
  static constexpr std::string_view reset_failed_text = "Failed to reset FTDI USB device";
  static constexpr std::string_view purge_failed_text = "Failed to purge buffers on FTDI USB device";
  static constexpr std::string_view baudrate_failed_text = "Failed to set baudrate";
  static constexpr std::string_view line_property_failed_text = "Failed to set line properties";
  static constexpr std::string_view read_error_text = "read_response(): error";
  static constexpr std::string_view read_timeout_text = "read_response(): timeout";
  static constexpr std::string_view no_context_text = "Failed to initialise the FTDI library";

  static constexpr int baudrate = 115200;
  static constexpr std::int32_t default_timeout_ms = 3000;
  static constexpr std::int32_t wake_timeout_ms = 100;
  static constexpr std::size_t reply_buffer_size = 256;

  // Opens the chip with this vendor and product id at the key (with or without the bus part) on
  // the given interface (1 = A, 2 = B) and sets up the serial line. Raises NotFoundError when no
  // such chip can be opened and CommunicationError when it cannot be set up.
  KorvexFtdiDevice(int vid, int pid, int interface, const std::string& key);
  ~KorvexFtdiDevice();
  KorvexFtdiDevice(const KorvexFtdiDevice&) = delete;
  KorvexFtdiDevice& operator=(const KorvexFtdiDevice&) = delete;

  // Keys (with the bus part) of every chip with these ids, in enumeration order; empty when the
  // enumeration fails.
  static std::vector<std::string> list(int vid, int pid, int interface);

  // Wakes the command line (100 ms for any prompt), then asks "id" and returns the parsed reply
  // (see parse_identity_reply). TimeoutError when the board does not answer either exchange.
  nlohmann::json query_identity();

  // Sends the bytes unchanged; write errors show up as a missing reply.
  void write_command(const char* bytes, int length);

  // Collects a reply into the zero-terminated buffer (at most size - 1 bytes) until the received
  // text ends in the prompt or the buffer is full. TimeoutError once timeout_ms has passed,
  // CommunicationError when reading fails.
  int read_response(char* buffer, int size);

 private:
  // Closes the chip when it was opened, then releases the context.
  struct ContextDeleter {
    bool opened = false;
    void operator()(ftdi_context* ftdi) const;
  };
  std::unique_ptr<ftdi_context, ContextDeleter> m_ftdi;

 public:
  std::int32_t timeout_ms = default_timeout_ms;  // reply time-out, set by the caller
  std::string prompt_pattern = "[A-Z]{3}>$";      // end of every reply
};

// Deepest nesting of arrays and objects accepted in an identity reply.
inline constexpr int max_identity_depth = 32;

// The identity reply as received: the text is cut after its last "}" and parsed from its start as
// strict JSON. Raises the JSON library's parse error for malformed text (and its out-of-range
// error for numbers too large to hold), and a runtime error for nesting deeper than
// max_identity_depth.
nlohmann::json parse_identity_reply(std::string_view received);
