#include "devices/ftdi/korvex_ftdi_device.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <regex>

#include <fmt/format.h>
#include <ftdi.h>
#include <libusb.h>

#include "devices/ftdi/ftdi_helpers.hpp"

namespace {

constexpr char wake_command[] = "\n\r";
constexpr char identity_command[] = "id\n\r";
constexpr int read_budget_ms = 10;
constexpr std::string_view too_deep_text = "Device identity nests deeper than {} levels";

using Clock = std::chrono::steady_clock;

// How much of the reply to ask libftdi for next: what it still holds of the chip's last transfer,
// or else one byte, which takes one transfer and leaves the rest of it in libftdi's buffer. Asking
// for more than the chip has sent makes libftdi wait for another transfer, which comes back empty
// only when the chip's latency timer runs out: one more latency period after the prompt arrived.
int next_read_size(const ftdi_context* ftdi, int room) {
  const int held = static_cast<int>(std::min<unsigned>(ftdi->readbuffer_remaining, static_cast<unsigned>(room)));
  return std::max(1, held);
}

// A fresh context that detaches the kernel's serial driver while the chip is open and attaches it
// again when it is closed; null when the library cannot be set up.
ftdi_context* new_context(int interface) {
  ftdi_context* ftdi = ftdi_new();
  if (ftdi == nullptr) {
    return nullptr;
  }
  ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
  // libftdi refuses numbers it does not know and keeps interface A; such a number is never turned
  // into the enumeration, where it would have no value.
  if (interface >= INTERFACE_ANY && interface <= INTERFACE_D) {
    ftdi_set_interface(ftdi, static_cast<ftdi_interface>(interface));
  }
  return ftdi;
}

// Restores a saved value when the scope ends, also on the error path.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(std::int32_t& value) : m_value(value), m_saved(value) {}
  ~RestoreOnExit() { m_value = m_saved; }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  std::int32_t saved() const { return m_saved; }

 private:
  std::int32_t& m_value;
  std::int32_t m_saved;
};

}  // namespace

void KorvexFtdiDevice::ContextDeleter::operator()(ftdi_context* ftdi) const {
  if (opened) {
    ftdi_usb_close(ftdi);
  }
  ftdi_free(ftdi);
}

KorvexFtdiDevice::KorvexFtdiDevice(int vid, int pid, int interface, const std::string& key)
    : m_ftdi(new_context(interface), ContextDeleter{}) {
  if (!m_ftdi) {
    throw CommunicationError(std::string(no_context_text));
  }
  if (ftdi_open_by_key(m_ftdi.get(), vid, pid, key) != 0) {
    throw NotFoundError(std::string(not_found_text) + key);
  }
  m_ftdi.get_deleter().opened = true;
  if (ftdi_usb_reset(m_ftdi.get()) < 0) {
    throw CommunicationError(std::string(reset_failed_text));
  }
  if (ftdi_tcioflush(m_ftdi.get()) < 0) {
    throw CommunicationError(std::string(purge_failed_text));
  }
  if (ftdi_set_baudrate(m_ftdi.get(), baudrate) < 0) {
    throw CommunicationError(std::string(baudrate_failed_text));
  }
  if (ftdi_set_line_property(m_ftdi.get(), BITS_8, STOP_BIT_1, NONE) < 0) {
    throw CommunicationError(std::string(line_property_failed_text));
  }
}

KorvexFtdiDevice::~KorvexFtdiDevice() = default;

std::vector<std::string> KorvexFtdiDevice::list(int vid, int pid, int interface) {
  std::vector<std::string> keys;
  std::unique_ptr<ftdi_context, ContextDeleter> ftdi(new_context(interface), ContextDeleter{});
  if (!ftdi) {
    return keys;
  }
  ftdi_device_list* devices = nullptr;
  if (ftdi_usb_find_all(ftdi.get(), &devices, vid, pid) < 0) {
    ftdi_list_free(&devices);
    return keys;
  }
  for (ftdi_device_list* entry = devices; entry != nullptr; entry = entry->next) {
    // A chip without a key (no port numbers) could not be opened by key either.
    if (auto key = device_key(entry->dev, true)) {
      keys.push_back(std::move(*key));
    }
  }
  ftdi_list_free(&devices);
  return keys;
}

nlohmann::json KorvexFtdiDevice::query_identity() {
  std::array<char, reply_buffer_size> reply{};
  ftdi_tcioflush(m_ftdi.get());
  {
    RestoreOnExit restore(timeout_ms);
    timeout_ms = wake_timeout_ms;
    write_command(wake_command, static_cast<int>(std::strlen(wake_command)));
    try {
      read_response(reply.data(), static_cast<int>(reply.size()));
    } catch (const TimeoutError&) {
      throw;
    } catch (const Error&) {
      // Anything pending before the wake-up may have upset this exchange; the query decides.
    }
  }
  reply.fill('\0');
  write_command(identity_command, static_cast<int>(std::strlen(identity_command)));
  read_response(reply.data(), static_cast<int>(reply.size()));
  return parse_identity_reply(std::string_view(reply.data()));
}

void KorvexFtdiDevice::write_command(const char* bytes, int length) {
  ftdi_write_data(m_ftdi.get(), reinterpret_cast<const unsigned char*>(bytes), length);
}

int KorvexFtdiDevice::read_response(char* buffer, int size) {
  const auto start = Clock::now();
  const std::regex prompt(prompt_pattern, std::regex::ECMAScript);
  if (size < 1) {
    return 0;
  }
  const int capacity = size - 1;
  int total = 0;
  buffer[0] = '\0';
  while (true) {
    const int got = ftdi_read_with_budget(m_ftdi.get(), reinterpret_cast<unsigned char*>(buffer + total),
                                          next_read_size(m_ftdi.get(), capacity - total), read_budget_ms);
    if (got < 0) {
      throw CommunicationError(std::string(read_error_text));
    }
    total += got;
    buffer[total] = '\0';
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (total == capacity) {
      if (elapsed <= timeout_ms) {
        return total;
      }
      throw TimeoutError(std::string(read_timeout_text));
    }
    if (elapsed > timeout_ms) {
      throw TimeoutError(std::string(read_timeout_text));
    }
    // The prompt counts once the chip's transfer has been taken whole: text after it in the same
    // transfer means the reply goes on.
    if (m_ftdi->readbuffer_remaining == 0 && std::regex_search(buffer, prompt)) {
      return total;
    }
  }
}

nlohmann::json parse_identity_reply(std::string_view received) {
  const auto last_brace = received.rfind('}');
  if (last_brace != std::string_view::npos) {
    received = received.substr(0, last_brace + 1);
  }
  const nlohmann::json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_identity_depth) {
      throw std::runtime_error(fmt::format(fmt::runtime(too_deep_text), max_identity_depth));
    }
    return true;
  };
  return nlohmann::json::parse(received, limit_depth, true, false);
}
