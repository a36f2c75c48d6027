// The libftdi contract as a client meets it: enumeration by IDs with bus and port path, the
// interface chosen before opening, I/O only on an open device, one claim per interface.
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include "sim/sim.hpp"
#include "sim_client.hpp"

namespace {

using nlohmann::json;
using sim_test::Client;

// Chips with the keys "1-2.3", "3-1" and "2-4.1.7". The second spells its values in other JSON
// types: 1027 is 0x0403, 24592 is 0x6010, and bus and port are strings. It thus matches the same
// IDs as the first, which gives the tests two chips to choose between.
json three_chips() {
  return json::parse(R"({
    "timing": false,
    "chips": [
      {"vid": "0x0403", "pid": "0x6010", "bus": 1, "ports": [2, 3], "interfaces": {"A": {"model": "board-cli"}}},
      {"vid": 1027, "pid": 24592, "bus": "3", "ports": ["1"]},
      {"vid": "0x0403", "pid": "0x6001", "bus": 2, "ports": [4, 1, 7]}
    ]})");
}

TEST(SimEnumeration, ListsChipsByIdsWithBusAndPortPath) {
  sim::load_scenario(three_chips());
  // Both 0x6010 chips are found despite their different spelling, in scenario order.
  EXPECT_EQ(sim_test::list_keys(0x0403, 0x6010), (std::vector<std::string>{"1-2.3", "3-1"}));
  EXPECT_EQ(sim_test::list_keys(0x0403, 0x6001), (std::vector<std::string>{"2-4.1.7"}));
  EXPECT_TRUE(sim_test::list_keys(0x0403, 0x6014).empty());
  // Vendor and product 0 stand for FTDI's own IDs.
  EXPECT_EQ(sim_test::list_keys(0, 0).size(), 3u);
}

TEST(SimEnumeration, PortNumbersRefuseTooSmallArray) {
  sim::load_scenario(three_chips());
  ftdi_context* ctx = ftdi_new();
  ftdi_device_list* list = nullptr;
  ASSERT_EQ(ftdi_usb_find_all(ctx, &list, 0x0403, 0x6001), 1);
  uint8_t ports[2];
  // The chip sits three ports deep, so two entries cannot hold its path and libusb reports an
  // error instead of a shortened path.
  EXPECT_EQ(libusb_get_port_numbers(list->dev, ports, 2), LIBUSB_ERROR_OVERFLOW);
  uint8_t enough[8];
  // On success the result is the number of ports filled in, here 4, 1 and 7, not the size of the
  // array.
  ASSERT_EQ(libusb_get_port_numbers(list->dev, enough, 8), 3);
  EXPECT_EQ(enough[2], 7);
  EXPECT_EQ(libusb_get_bus_number(list->dev), 2);
  // Goes before ftdi_free because the list holds libusb devices of this context. Taking the
  // pointer's address lets the call reset it to null.
  ftdi_list_free(&list);
  EXPECT_EQ(list, nullptr);
  ftdi_free(ctx);
}

TEST(SimEnumeration, OpenByIndexAndDescriptionFindsOnlyListedChips) {
  sim::load_scenario(three_chips());
  ftdi_context* ctx = ftdi_new();
  // The index counts from 0 among the chips that match: 1 is the second 0x6010 chip and 2 is past
  // the end. A null description and serial number match any chip.
  EXPECT_EQ(ftdi_usb_open_desc_index(ctx, 0x0403, 0x6010, nullptr, nullptr, 1), 0);
  // The same context is used for the next open, so it has to be closed first.
  EXPECT_EQ(ftdi_usb_close(ctx), 0);
  EXPECT_EQ(ftdi_usb_open_desc_index(ctx, 0x0403, 0x6010, nullptr, nullptr, 2), -3);
  EXPECT_STREQ(ftdi_get_error_string(ctx), "device not found");
  EXPECT_EQ(ftdi_usb_open(ctx, 0x0403, 0x6015), -3);
  ftdi_free(ctx);
}

// The return code differs from call to call while the error text is the same for all rows, so the
// text is not a field.
struct UnopenedCall {
  const char* name;
  std::function<int(ftdi_context*)> call;
  int code;
};

// The case as gtest shows it in test output.
void PrintTo(const UnopenedCall& c, std::ostream* out) {
  *out << c.name;
}

// Carries just the parameter; every case makes and frees its own context.
class SimUnopenedContext : public testing::TestWithParam<UnopenedCall> {};

TEST_P(SimUnopenedContext, FailsWithLibftdiCodeAndText) {
  sim::load_scenario(three_chips());
  // Chips are present but this context was not opened, so the failure comes from the missing open
  // and not from a missing device.
  ftdi_context* ctx = ftdi_new();
  EXPECT_EQ(GetParam().call(ctx), GetParam().code);
  EXPECT_STREQ(ftdi_get_error_string(ctx), "USB device unavailable");
  ftdi_free(ctx);
}

// Reachable from the lambdas without a capture; the calls are expected to be refused before the
// content matters.
unsigned char unopened_buffer[16];

// Read and write give -666; baud rate, tcioflush and setting the latency give -3; the others give
// -2. A client that tests for one fixed code would miss some of them. The names become part of the
// test names, so they keep to letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, SimUnopenedContext,
    testing::Values(
        UnopenedCall{"read", [](ftdi_context* c) { return ftdi_read_data(c, unopened_buffer, 16); }, -666},
        UnopenedCall{"write", [](ftdi_context* c) { return ftdi_write_data(c, unopened_buffer, 16); }, -666},
        UnopenedCall{"baudrate", [](ftdi_context* c) { return ftdi_set_baudrate(c, 115200); }, -3},
        UnopenedCall{"line", [](ftdi_context* c) { return ftdi_set_line_property(c, BITS_8, STOP_BIT_1, NONE); }, -2},
        UnopenedCall{"bitmode", [](ftdi_context* c) { return ftdi_set_bitmode(c, 0x4F, BITMODE_SYNCBB); }, -2},
        UnopenedCall{"reset", [](ftdi_context* c) { return ftdi_usb_reset(c); }, -2},
        UnopenedCall{"tcioflush", [](ftdi_context* c) { return ftdi_tcioflush(c); }, -3},
        UnopenedCall{"set_latency", [](ftdi_context* c) { return ftdi_set_latency_timer(c, 1); }, -3},
        UnopenedCall{"get_latency", [](ftdi_context* c) { unsigned char l; return ftdi_get_latency_timer(c, &l); }, -2},
        UnopenedCall{"read_pins", [](ftdi_context* c) { unsigned char p; return ftdi_read_pins(c, &p); }, -2},
        UnopenedCall{"dtr", [](ftdi_context* c) { return ftdi_setdtr(c, 1); }, -2}),
    [](const testing::TestParamInfo<UnopenedCall>& info) { return std::string(info.param.name); });

TEST(SimFtdiRules, InterfaceCannotChangeOnceOpen) {
  sim::load_scenario(three_chips());
  Client client;
  ASSERT_EQ(client.open("1-2.3", INTERFACE_A), 0);
  EXPECT_EQ(ftdi_set_interface(client.ctx(), INTERFACE_B), -3);
  EXPECT_STREQ(ftdi_get_error_string(client.ctx()), "Interface can not be changed on an already open device");
  // Choosing the interface that is already selected changes nothing and is accepted even while
  // open.
  EXPECT_EQ(ftdi_set_interface(client.ctx(), INTERFACE_A), 0);
  ftdi_usb_close(client.ctx());
  // Closing lifts the restriction on the same context.
  EXPECT_EQ(ftdi_set_interface(client.ctx(), INTERFACE_B), 0);
}

TEST(SimFtdiRules, InterfaceIsClaimedByOneContextAtATime) {
  sim::load_scenario(three_chips());
  Client first;
  Client second;
  Client other_interface;
  ASSERT_EQ(first.open("1-2.3", INTERFACE_A), 0);
  // -5 is the failed claim: the chip was found, but the first context holds interface A. The claim
  // is per interface, so B of the same chip can be opened next.
  EXPECT_EQ(second.open("1-2.3", INTERFACE_A), -5);
  EXPECT_EQ(other_interface.open("1-2.3", INTERFACE_B), 0);
  ftdi_usb_close(first.ctx());
  // Closing gave the claim back, and the context whose open failed before can simply try again.
  EXPECT_EQ(second.open("1-2.3", INTERFACE_A), 0);
  // A single-interface chip has no interface B to claim.
  Client single;
  // The IDs are passed because open() looks for 0x6010 by default and this chip is a 0x6001.
  EXPECT_EQ(single.open("2-4.1.7", INTERFACE_B, 0x0403, 0x6001), -5);
}

TEST(SimFtdiRules, KernelDriverMustBeDetachedUnlessReattachedOnClose) {
  sim::load_scenario(three_chips());
  // The client is destroyed when the lambda returns, so each call is a full open and close. What
  // the close does to the kernel driver is therefore in effect for the next call, and the order of
  // the five checks matters.
  const auto open_with = [](ftdi_module_detach_mode mode) {
    Client client;
    // Replaces the mode set by the Client constructor, and has to be in place before the open.
    client.ctx()->module_detach_mode = mode;
    return client.open("3-1", INTERFACE_A);
  };
  EXPECT_EQ(open_with(DONT_DETACH_SIO_MODULE), -5);            // the serial driver holds the interface
  EXPECT_EQ(open_with(AUTO_DETACH_REATACH_SIO_MODULE), 0);     // detached, and attached again on close
  // Fails again, which shows that the close before it really attached the driver.
  EXPECT_EQ(open_with(DONT_DETACH_SIO_MODULE), -5);
  EXPECT_EQ(open_with(AUTO_DETACH_SIO_MODULE), 0);             // detached for good
  // Works without detaching anything, since no driver came back after the previous close.
  EXPECT_EQ(open_with(DONT_DETACH_SIO_MODULE), 0);
}

TEST(SimFtdiRules, BitBangSamplesComeBackOnlyInSynchronousBitBangMode) {
  sim::load_scenario(three_chips());
  Client client;
  ASSERT_EQ(client.open("1-2.3", INTERFACE_B), 0);
  const unsigned char samples[8] = {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
  unsigned char back[8] = {};
  ASSERT_EQ(ftdi_write_data(client.ctx(), samples, 8), 8);
  // 0 means that no data has come and is not an error; libftdi reports errors as negative values.
  EXPECT_EQ(ftdi_read_data(client.ctx(), back, 8), 0) << "a UART sends the bytes out, nothing comes back";

  // Mask 0x0F makes D0 to D3 outputs and leaves D4 to D7 as inputs.
  ASSERT_EQ(ftdi_set_bitmode(client.ctx(), 0x0F, BITMODE_SYNCBB), 0);
  ASSERT_EQ(ftdi_write_data(client.ctx(), samples, 8), 8);
  // One byte comes back for each sample written.
  ASSERT_EQ(ftdi_read_data(client.ctx(), back, 8), 8);
  // Nothing drives the inputs (they float high); each output reads as driven before the write.
  EXPECT_EQ(back[0] & 0xF0, 0xF0);
  // Read-back lags by one sample: back[2] shows samples[1], 0x00, and back[3] shows samples[2],
  // 0x01. back[0] shows the levels before the first sample, so just its input bits are checked
  // above.
  EXPECT_EQ(back[2] & 0x0F, 0x00);
  EXPECT_EQ(back[3] & 0x0F, 0x01);

  // Back in UART mode, the same write again returns nothing.
  ASSERT_EQ(ftdi_disable_bitbang(client.ctx()), 0);
  ASSERT_EQ(ftdi_write_data(client.ctx(), samples, 8), 8);
  EXPECT_EQ(ftdi_read_data(client.ctx(), back, 8), 0);
}

TEST(SimFtdiRules, BytesOfATransferNotYetTakenAreCountedUntilReadOrPurged) {
  sim::load_scenario(three_chips());
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  client.set_board_line();
  unsigned char byte = 0;
  ASSERT_EQ(client.write("\n\r"), 2);
  // One byte is asked for, but the whole 6-byte reply arrives in one transfer and libftdi keeps
  // the other 5 in its own buffer.
  ASSERT_EQ(ftdi_read_data(client.ctx(), &byte, 1), 1);
  EXPECT_EQ(byte, '\r');
  EXPECT_EQ(client.ctx()->readbuffer_remaining, 5u) << "the rest of \"\\r\\nKVX>\" stays in the library";
  unsigned char rest[5] = {};
  // Served from that buffer, which ends up empty.
  ASSERT_EQ(ftdi_read_data(client.ctx(), rest, 5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 5), "\nKVX>");
  EXPECT_EQ(client.ctx()->readbuffer_remaining, 0u);

  // A second exchange leaves 5 bytes in the buffer again, this time for the purge to drop.
  ASSERT_EQ(client.write("\n\r"), 2);
  ASSERT_EQ(ftdi_read_data(client.ctx(), &byte, 1), 1);
  ASSERT_EQ(ftdi_tciflush(client.ctx()), 0);
  EXPECT_EQ(client.ctx()->readbuffer_remaining, 0u) << "a purge drops what the library held";
}

TEST(SimFtdiRules, SettingsOutsideTheChipsRangeAreRefused) {
  sim::load_scenario(three_chips());
  Client client;
  ASSERT_EQ(client.open("1-2.3"), 0);
  EXPECT_EQ(ftdi_set_baudrate(client.ctx(), 0), -1);
  EXPECT_STREQ(ftdi_get_error_string(client.ctx()), "Silly baudrate <= 0.");
  // 20 MBd is above what the chip can generate. It is refused, not lowered to the nearest possible
  // rate.
  EXPECT_EQ(ftdi_set_baudrate(client.ctx(), 20000000), -1);
  // The latency timer takes 1 to 255 ms, so 0 is out of range.
  EXPECT_EQ(ftdi_set_latency_timer(client.ctx(), 0), -1);
  EXPECT_EQ(ftdi_set_latency_timer(client.ctx(), 2), 0);
  unsigned char latency = 0;
  ASSERT_EQ(ftdi_get_latency_timer(client.ctx(), &latency), 0);
  EXPECT_EQ(latency, 2);
}

TEST(SimFtdiRules, LatencyTimerDefaultsToTheScenarioAndSurvivesReopening) {
  auto scenario = three_chips();
  // Index 1 is the chip with the key "3-1", opened below.
  scenario["chips"][1]["latency_ms"] = 16;
  sim::load_scenario(scenario);
  unsigned char latency = 0;
  {
    // The block ends the client's life and with it the claim on the interface, so the chip can be
    // opened again afterwards.
    Client client;
    ASSERT_EQ(client.open("3-1"), 0);
    ASSERT_EQ(ftdi_get_latency_timer(client.ctx(), &latency), 0);
    EXPECT_EQ(latency, 16);
    ASSERT_EQ(ftdi_set_latency_timer(client.ctx(), 1), 0);
  }
  // A new context knows nothing of the value set before, so the 1 read below has to come from the
  // chip.
  Client again;
  ASSERT_EQ(again.open("3-1"), 0);
  ASSERT_EQ(ftdi_get_latency_timer(again.ctx(), &latency), 0);
  EXPECT_EQ(latency, 1) << "the chip keeps its latency timer until it is set again";
}

}  // namespace
