// Link driver "i2c": the bootloader on a Linux I2C bus ("/dev/i2c-N").
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "flashers/stm32/bootloader/stm32_link.hpp"

namespace {

constexpr const char* device_prefix = "/dev/i2c-";
constexpr int first_address = 0x03;
constexpr int last_address = 0x77;
// (bootloader version, GET reply length), ended by a zero length.
constexpr std::uint8_t get_reply_lengths[] = {0x10, 11, 0x11, 17, 0x12, 18, 0, 0};

constexpr const char* msg_memory = "End of memory\n";
constexpr const char* msg_range = "I2C address out of range [0x03-0x77]\n";
constexpr const char* msg_open = "Unable to open special file \"%s\"\n";
constexpr const char* msg_funcs = "I2C ioctl(funcs) error %d\n";
constexpr const char* msg_smbus_only = "Error: controller is not I2C, only SMBUS.\n";
constexpr const char* msg_slave = "I2C ioctl(slave) error %d\n";
// The width of 2 pads with a space, so address 0x03 reads "addr 0x 3" and 0x3b reads "addr 0x3b";
// either takes 10 bytes with the terminator.
constexpr const char* config_format = "addr 0x%2x";

struct I2cState {
  int fd = -1;
  int address = 0;
  char config[16] = {};
};

I2cState* state_of(Stm32Link* link) { return static_cast<I2cState*>(link->state); }

int i2c_open(Stm32Link* link, const Stm32LinkOptions* options) {
  // The name is tested before the address, so a device meant for another driver gets
  // STM32_LINK_NO_DEVICE without an address error being printed first.
  if (!options->device || std::strncmp(options->device, device_prefix, std::strlen(device_prefix)) != 0) {
    return STM32_LINK_NO_DEVICE;
  }
  if (options->bus_address < first_address || options->bus_address > last_address) {
    stm32_puts(link->console, STM32_CONSOLE_ERROR, msg_range);
    return STM32_LINK_ERROR;
  }
  auto* s = new (std::nothrow) I2cState;
  if (!s) {
    stm32_puts(link->console, STM32_CONSOLE_ERROR, msg_memory);
    return STM32_LINK_ERROR;
  }
  s->fd = ::open(options->device, O_RDWR);
  if (s->fd < 0) {
    stm32_print(link->console, STM32_CONSOLE_ERROR, msg_open, options->device);
    delete s;
    return STM32_LINK_ERROR;
  }
  unsigned long functions = 0;
  int ret = ::ioctl(s->fd, I2C_FUNCS, &functions);
  if (ret < 0) {
    stm32_print(link->console, STM32_CONSOLE_ERROR, msg_funcs, ret);
  } else if (!(functions & I2C_FUNC_I2C)) {
    stm32_puts(link->console, STM32_CONSOLE_ERROR, msg_smbus_only);
    // The ioctl itself succeeded, so ret is forced negative to reach the shared cleanup below.
    ret = -1;
  } else if ((ret = ::ioctl(s->fd, I2C_SLAVE, options->bus_address)) < 0) {
    stm32_print(link->console, STM32_CONSOLE_ERROR, msg_slave, ret);
  }
  // The three setup failures meet here. link->state is not set yet, so the link record stays as it
  // was and the descriptor and state are released on the spot.
  if (ret < 0) {
    ::close(s->fd);
    delete s;
    return STM32_LINK_ERROR;
  }
  s->address = options->bus_address;
  std::snprintf(s->config, sizeof s->config, config_format, static_cast<unsigned>(s->address));
  link->state = s;
  return STM32_LINK_OK;
}

int i2c_close(Stm32Link* link) {
  // Clearing the state makes a second close do nothing, and so does a close after an open that
  // failed.
  if (I2cState* s = state_of(link)) {
    ::close(s->fd);
    delete s;
    link->state = nullptr;
  }
  return STM32_LINK_OK;
}

int i2c_flush(Stm32Link*) { return STM32_LINK_OK; }

int i2c_read(Stm32Link* link, std::uint8_t* data, std::size_t length) {
  // One read call is one bus transaction on i2c-dev, so a short count is an error and not a part
  // to be continued. A timeout is not told apart from other failures.
  const ssize_t got = ::read(state_of(link)->fd, data, length);
  return got == static_cast<ssize_t>(length) ? STM32_LINK_OK : STM32_LINK_ERROR;
}

int i2c_write(Stm32Link* link, const std::uint8_t* data, std::size_t length) {
  const ssize_t sent = ::write(state_of(link)->fd, data, length);
  return sent == static_cast<ssize_t>(length) ? STM32_LINK_OK : STM32_LINK_ERROR;
}

int i2c_set_signal(Stm32Link*, int, int) { return STM32_LINK_OK; }

const char* i2c_configuration(Stm32Link* link) { return state_of(link) ? state_of(link)->config : ""; }

}  // namespace

// The flags make the erase code send the page count as a separate frame and let failed long
// operations print the Attention notice. Without the retry flag, one failed read ends an
// acknowledgement wait.
Stm32Link stm32_link_i2c() {
  return Stm32Link{"i2c", STM32_LINK_STRETCHING | STM32_LINK_ERASE_COUNT_FIRST, i2c_open, i2c_close, i2c_flush,
                   i2c_read, i2c_write, i2c_set_signal, i2c_configuration, get_reply_lengths, nullptr, nullptr};
}
