#pragma once
// FTDI access shared by the board's command line, the FPGA flash programmer and the STM32 link
// driver: the device key that names a chip by its USB location, opening a chip by that key, and
// reading with a polling budget.
//
// Device key: bus number, "-", then the port numbers from the root hub down joined by "." (all
// decimal), for example "1-2.3". The form without the bus ("2.3") is accepted when opening.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct ftdi_context;
struct libusb_device;

inline constexpr int max_device_key_ports = 8;
inline constexpr std::size_t max_device_key_length = 63;

// ftdi_open_by_key's result when no listed chip carries the key.
inline constexpr int ftdi_open_by_key_not_found = -3;

// The key of a USB device, with or without its bus part; nullopt for a device without port numbers
// (a root hub) or when the text would be longer than max_device_key_length.
std::optional<std::string> device_key(libusb_device* device, bool with_bus);

// Opens, on the given context, the first chip with this vendor and product id whose key (with or
// without the bus) equals `key`. Returns 0 when opened, ftdi_usb_open_dev's error when opening
// failed, the negative enumeration error, or ftdi_open_by_key_not_found.
int ftdi_open_by_key(ftdi_context* ftdi, int vid, int pid, std::string_view key);

// Reads until `length` bytes have arrived or the budget is spent: an empty poll sleeps 1 ms and
// costs the budget the time it took (the read that came back empty and the sleep), and reading
// stops once the budget has gone below zero. Reads that bring bytes cost nothing, so reading goes
// on as long as bytes keep coming. Returns the number of bytes read, or libftdi's negative error at
// once.
int ftdi_read_with_budget(ftdi_context* ftdi, unsigned char* buffer, int length, int budget_ms);
