// The client's command line: arguments separated by NUL bytes. Parsing must accept, refuse or ask
// for the manual, and accepted options must be within their documented limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flashers/stm32/bootloader/stm32_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"kvxboot"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The messages are not under test: they go nowhere.
  const Stm32Console quiet{[](void*, Stm32ConsoleStream, const char*) {}, nullptr};
  Stm32ClientOptions options;
  const int result = stm32_parse_options(static_cast<int>(args.size()), argv.data(), &options, &quiet);
  if (result != STM32_PARSE_OK && result != STM32_PARSE_FAILED && result != STM32_PARSE_HELP) __builtin_trap();
  if (result == STM32_PARSE_OK) {
    // The device is the one argument left over.
    if (std::find(args.begin() + 1, args.end(), options.device) == args.end()) __builtin_trap();
    if (options.rx_frame_max < 20 || options.rx_frame_max > 256 || options.tx_frame_max < 6 || options.tx_frame_max > 258) {
      __builtin_trap();
    }
    if (options.erase_pages > 0xFFFF || options.exec_address % 4 != 0 || options.start_address % 4 != 0) __builtin_trap();
    if (options.verify && options.operation != STM32_OP_WRITE) __builtin_trap();
  }
  return 0;
}
