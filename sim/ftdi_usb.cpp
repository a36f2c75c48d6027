// Simulated libftdi, part one: contexts, interface choice, enumeration, open and close.
#include <cstdlib>
#include <cstring>
#include <string>

#include <ftdi.h>
#include <libusb.h>

#include "sim/ftdi_call.hpp"
#include "sim/rig.hpp"

using sim::Clock;
using sim::Rig;
using sim::VirtualChip;
using namespace sim::ftdi_call;

namespace {

constexpr const char* unknown_interface = "Unknown interface";
constexpr const char* interface_locked = "Interface can not be changed on an already open device";
constexpr const char* open_failed = "libusb_open() failed";
constexpr const char* claim_failed = "unable to claim usb device. Make sure the default FTDI driver is not in use";
constexpr const char* device_not_found = "device not found";
constexpr const char* release_failed = "usb_release failed";
constexpr int default_chunksize = 4096;
// ftdi_write_data takes its deadline from this value, so by default a write on full buffers gives
// up after five seconds.
constexpr int default_usb_timeout_ms = 5000;
constexpr int power_up_baudrate = 9600;

// Compares the product ID alone; the vendor is checked by the caller.
bool default_ftdi_product(int pid) {
  return pid == 0x6001 || pid == 0x6010 || pid == 0x6011 || pid == 0x6014 || pid == 0x6015;
}

// vendor and product 0 select the FTDI chips with their factory IDs.
bool matches(const VirtualChip& chip, int vendor, int product) {
  // Both have to be 0 for this. With only one of them 0, the exact comparison below applies and 0
  // is taken literally.
  if (vendor == 0 && product == 0) return chip.spec().vid == 0x0403 && default_ftdi_product(chip.spec().pid);
  return chip.spec().vid == vendor && chip.spec().pid == product;
}

// Product 0x6010 is shared by a full-speed and a high-speed chip, so the speed flag decides. The
// type matters later: ftdi_set_baudrate picks the 12 MHz or 3 MHz clock by it. Other IDs count as
// TYPE_BM.
ftdi_chip_type chip_type(const sim::ChipSpec& spec) {
  switch (spec.pid) {
    case 0x6010: return spec.high_speed ? TYPE_2232H : TYPE_2232C;
    case 0x6011: return TYPE_4232H;
    case 0x6014: return TYPE_232H;
    case 0x6015: return TYPE_230X;
    case 0x6001: return TYPE_R;
    default: return TYPE_BM;
  }
}

// The caller holds the rig's lock. With nothing open this does nothing and reports the chip as
// plugged, so closing a closed context counts as success.
void close_handle(Rig& rig, ftdi_context* ctx, bool& chip_was_plugged) {
  chip_was_plugged = true;
  auto* state = rig.state(ctx);
  if (!state || !state->chip) return;
  const auto now = Clock::now();
  // Has to be asked before the state gives up its reference to the chip below.
  chip_was_plugged = state->chip->plugged(now);
  state->chip->interface_at(state->interface_index).close(now);
  state->chip.reset();
  state->leftover.clear();
  ctx->readbuffer_remaining = 0;
  // A null usb_dev is how ftdi_set_interface and ftdi_set_baudrate recognise a closed context.
  ctx->usb_dev = nullptr;
}

// Opens the context's interface of the chip, as ftdi_usb_open_dev does: claim the interface
// (detaching the kernel's serial driver unless told not to), reset it and set 9600 baud.
int open_chip(Rig& rig, ftdi_context* ctx, const std::shared_ptr<VirtualChip>& chip) {
  auto* state = rig.state(ctx);
  if (!state) return fail(ctx, -8, context_invalid);
  const auto now = Clock::now();
  // Checked before the old handle is closed, so a missing or unplugged target leaves an already
  // open device as it was.
  if (!chip || !chip->plugged(now)) return fail(ctx, -4, open_failed);
  bool ignored = true;
  // A context holds one interface at a time. Closing first also lets it reopen the interface it
  // holds, which would otherwise look claimed. If a later check fails, the context stays closed.
  close_handle(rig, ctx, ignored);
  const int index = ctx->interface;
  // Asking for interface C (index 2) on a chip with a single interface ends here.
  if (index < 0 || index >= chip->interface_count()) return fail(ctx, -5, claim_failed);
  auto& iface = chip->interface_at(index);
  if (iface.claimed()) return fail(ctx, -5, claim_failed);
  if (ctx->module_detach_mode == DONT_DETACH_SIO_MODULE && iface.kernel_driver_bound())
    return fail(ctx, -5, claim_failed);
  // All refusals lie above this line, so a failed open claims nothing on the new chip.
  iface.open(now, static_cast<int>(ctx->module_detach_mode));
  chip->opened(now);
  state->chip = chip;
  state->interface_index = index;
  state->leftover.clear();
  ctx->readbuffer_remaining = 0;
  // Points into the context's own state and serves as the mark of an open device.
  ctx->usb_dev = &state->handle;
  ctx->type = chip_type(chip->spec());
  ctx->max_packet_size = chip->spec().high_speed ? 512 : 64;
  iface.reset(now);
  iface.set_baudrate(power_up_baudrate, now);
  ctx->baudrate = power_up_baudrate;
  // Read from the interface after the reset rather than assumed, so that the baud rate check
  // agrees with the actual pin mode.
  ctx->bitbang_enabled = iface.mode() == sim::PinMode::uart ? 0 : 1;
  return 0;
}

}  // namespace

extern "C" {

int ftdi_init(struct ftdi_context* ftdi) {
  if (!ftdi) return -1;
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  ftdi->usb_ctx = nullptr;
  ftdi->usb_dev = nullptr;
  ftdi->usb_read_timeout = default_usb_timeout_ms;
  ftdi->usb_write_timeout = default_usb_timeout_ms;
  ftdi->type = TYPE_BM;
  ftdi->baudrate = -1;
  ftdi->bitbang_enabled = 0;
  ftdi->readbuffer = nullptr;
  ftdi->readbuffer_offset = 0;
  ftdi->readbuffer_remaining = 0;
  ftdi->readbuffer_chunksize = default_chunksize;
  ftdi->writebuffer_chunksize = default_chunksize;
  // Stays zero until a chip is opened, as the size depends on its speed.
  ftdi->max_packet_size = 0;
  // `interface` counts from 0 and `index` from 1; ftdi_set_interface keeps the two in step.
  ftdi->interface = 0;
  ftdi->index = INTERFACE_A;
  ftdi->in_ep = 0x02;
  ftdi->out_ep = 0x81;
  ftdi->bitbang_mode = 1;
  ftdi->eeprom = nullptr;
  ftdi->error_str = nullptr;
  ftdi->module_detach_mode = AUTO_DETACH_SIO_MODULE;
  // Gives the context its state in the rig, which opening requires; without it ftdi_usb_open_dev
  // fails with -8.
  rig.attach(ftdi);
  return 0;
}

struct ftdi_context* ftdi_new(void) {
  // Zeroed memory covers fields that ftdi_init leaves alone. It comes from calloc, so it must be
  // released with free, as ftdi_free does.
  auto* ftdi = static_cast<ftdi_context*>(std::calloc(1, sizeof(ftdi_context)));
  if (!ftdi) return nullptr;
  if (ftdi_init(ftdi) != 0) {
    std::free(ftdi);
    return nullptr;
  }
  return ftdi;
}

void ftdi_deinit(struct ftdi_context* ftdi) {
  if (!ftdi) return;
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  bool ignored = true;
  // Must precede the detach, because closing finds the open chip through the context's state.
  close_handle(rig, ftdi, ignored);
  rig.detach(ftdi);
}

void ftdi_free(struct ftdi_context* ftdi) {
  // A null context is harmless here, since both calls accept it.
  ftdi_deinit(ftdi);
  std::free(ftdi);
}

int ftdi_set_interface(struct ftdi_context* ftdi, enum ftdi_interface interface) {
  if (!ftdi) return -2;
  const int index = interface == INTERFACE_ANY ? INTERFACE_A : static_cast<int>(interface);
  if (index < INTERFACE_A || index > INTERFACE_D) return fail(ftdi, -1, unknown_interface);
  if (ftdi->usb_dev != nullptr) {
    // On an open device, choosing the interface already in use succeeds and changes nothing;
    // another one is refused.
    if (ftdi->index != index) return fail(ftdi, -3, interface_locked);
    return 0;
  }
  ftdi->interface = index - 1;
  ftdi->index = index;
  // Interface B (index 2) gets 0x04 and 0x83. The names follow the chip's view: in_ep carries data
  // to the chip, while out_ep, with the direction bit 0x80, carries it to the host.
  ftdi->in_ep = 2 * index;
  ftdi->out_ep = 0x80 + 2 * index - 1;
  return 0;
}

int ftdi_usb_find_all(struct ftdi_context* ftdi, struct ftdi_device_list** devlist, int vendor, int product) {
  if (!devlist) return fail(ftdi, -3, "out of memory");
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  const auto now = Clock::now();
  // Counted once for each enumeration, so that all chips are asked about the same listing.
  const auto listing = rig.count_listing();
  int count = 0;
  // Points at the link to fill next, which keeps the list in the rig's order and needs no special
  // case for the first entry.
  ftdi_device_list** tail = devlist;
  *devlist = nullptr;
  for (const auto& chip : rig.chips()) {
    if (!chip->listed(listing, now) || !matches(*chip, vendor, product)) continue;
    *tail = new ftdi_device_list{nullptr, new libusb_device{chip}};
    tail = &(*tail)->next;
    ++count;
  }
  return count;
}

void ftdi_list_free2(struct ftdi_device_list* devlist) {
  while (devlist) {
    // Read before the node is deleted, as it is gone afterwards.
    auto* next = devlist->next;
    delete devlist->dev;
    delete devlist;
    devlist = next;
  }
}

void ftdi_list_free(struct ftdi_device_list** devlist) {
  if (!devlist) return;
  ftdi_list_free2(*devlist);
  *devlist = nullptr;
}

int ftdi_usb_open_dev(struct ftdi_context* ftdi, struct libusb_device* dev) {
  if (!ftdi) return -8;
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  // A null device is passed on as a null chip and fails with -4.
  return open_chip(rig, ftdi, dev ? dev->chip : nullptr);
}

int ftdi_usb_open_desc_index(struct ftdi_context* ftdi, int vendor, int product, const char* description,
                             const char* serial, unsigned int index) {
  if (!ftdi) return -11;
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  if (!rig.state(ftdi)) return fail(ftdi, -11, context_invalid);
  const auto now = Clock::now();
  const auto listing = rig.count_listing();
  for (const auto& chip : rig.chips()) {
    if (!chip->listed(listing, now) || !matches(*chip, vendor, product)) continue;
    // A null description or serial matches any chip.
    if (description && chip->spec().description != description) continue;
    if (serial && chip->spec().serial != serial) continue;
    // Counts only chips that passed all the filters: with three matches, index 1 skips the first
    // and opens the second.
    if (index > 0) {
      --index;
      continue;
    }
    // The search ends here even if opening fails; later matches are not tried.
    return open_chip(rig, ftdi, chip);
  }
  return fail(ftdi, -3, device_not_found);
}

int ftdi_usb_open_desc(struct ftdi_context* ftdi, int vendor, int product, const char* description,
                       const char* serial) {
  return ftdi_usb_open_desc_index(ftdi, vendor, product, description, serial, 0);
}

int ftdi_usb_open(struct ftdi_context* ftdi, int vendor, int product) {
  return ftdi_usb_open_desc_index(ftdi, vendor, product, nullptr, nullptr, 0);
}

int ftdi_usb_close(struct ftdi_context* ftdi) {
  if (!ftdi) return -3;
  Rig& rig = Rig::instance();
  std::lock_guard lock(rig.mutex());
  bool plugged = true;
  close_handle(rig, ftdi, plugged);
  // The context is closed in either case; -1 only tells that the chip was already gone.
  return plugged ? 0 : fail(ftdi, -1, release_failed);
}

const char* ftdi_get_error_string(struct ftdi_context* ftdi) {
  // Successful calls do not clear the text, so it is meaningful only right after a failure.
  if (!ftdi || !ftdi->error_str) return "";
  return ftdi->error_str;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  return dev && dev->chip ? static_cast<uint8_t>(dev->chip->spec().bus) : 0;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
  if (!dev || !dev->chip || !port_numbers || port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  const auto& ports = dev->chip->spec().ports;
  // Checked before anything is written, so a buffer that is too short stays untouched.
  if (static_cast<int>(ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
  for (std::size_t i = 0; i < ports.size(); ++i) port_numbers[i] = static_cast<uint8_t>(ports[i]);
  return static_cast<int>(ports.size());
}

}  // extern "C"
