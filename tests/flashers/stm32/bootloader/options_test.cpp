// Option parsing of the client: errors, exclusive operations and the values they set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashers/stm32/bootloader/stm32_client.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"

namespace {

// Puts command lines through stm32_parse_options and checks the returned code, the printed text
// and the values stored. Each table row is one command line with its expected code and a fragment
// of the output; parse turns the strings into an argv and gathers what was printed. The last test
// parses two lines into the same options object, so a value left over from the first would show up
// after the second.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  // 0 accepts the line, 1 refuses it and STM32_PARSE_HELP asks for the manual. Acceptance doesn't
  // imply silence: oversized frames give 0 along with two warnings.
  int result;
  const char* message;            // expected among the errors (a part of it)
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// Parses the arguments after "kvxboot"; what the parser printed goes to `printed`, errors first.
int parse(std::vector<std::string> args, Stm32ClientOptions* options, std::string* printed) {
  // The name must go in before the pointers are collected, since inserting moves the strings and
  // may reallocate the vector.
  args.insert(args.begin(), "kvxboot");
  std::vector<char*> argv;
  // Taken by reference so the pointers lead into args itself, which lives until the parser
  // returns; pointers into loop copies would dangle.
  for (auto& a : args) argv.push_back(a.data());
  // As in main, argv ends with a null pointer that the count leaves out, hence args.size() and not
  // argv.size() below.
  argv.push_back(nullptr);
  stm32_rig::ConsoleCapture capture;
  const Stm32Console console = capture.console();
  const int result = stm32_parse_options(static_cast<int>(args.size()), argv.data(), options, &console);
  *printed = capture.err + capture.out;
  return result;
}

// Many rows sit just past a limit. 0x10000 is one more than 0xffff, and an RX frame of 19 is one
// below the minimum of 20. 0x108000000 cut to 32 bits would be 0x08000000, a plausible address, so
// it has to be refused before narrowing. 0xFFFFFF00 + 0x100 is 0x100000000, which no longer fits
// in 32 bits. "8e11" begins with the valid mode "8e1", so the whole text must match, not just its
// start. The help rows put a faulty option after and before the request, and help wins both times.
const OptionCase option_cases[] = {
    {"UpdaterArguments", {"-b", "115200", "-R", "-v", "-w", "image.bin", "0x0403:0x6010:2/"}, 0, ""},
    {"InvalidBaud", {"-b", "1234", "dev"}, 1, "Invalid baud rate, valid options are:\n 1200\n 1800\n"},
    {"InvalidMode", {"-m", "8x1", "dev"}, 1, "Invalid serial mode\n"},
    {"ModeTooLong", {"-m", "8e11", "dev"}, 1, "Invalid serial mode\n"},
    {"ReadAndWrite", {"-r", "a", "-w", "b", "dev"}, 1,
     "ERROR: Invalid options !\n\tCan't execute \"memory read\" and \"memory write\" at the same time.\n"},
    {"EraseAndCrc", {"-o", "-C", "dev"}, 1, "Can't execute \"flash erase\" and \"memory crc\" at the same time."},
    {"ProtectAndUnprotect", {"-j", "-k", "dev"}, 1, "Can't execute \"read protect\" and \"read unprotect\""},
    {"UnprotectAndWrite", {"-u", "-w", "x", "dev"}, 1, "Can't execute \"write unprotect\" and \"memory write\""},
    {"PageCountTooLarge", {"-e", "0x10000", "dev"}, 1, "ERROR: You need to specify a page count between 0 and 0xffff"},
    {"UnalignedExec", {"-g", "0x08000002", "dev"}, 1, "ERROR: Execution address must be word-aligned\n"},
    {"UnalignedStart", {"-S", "0x08000001", "dev"}, 1, "ERROR: Start address must be word-aligned\n"},
    {"ZeroLength", {"-S", "0x08000000:0", "dev"}, 1, "ERROR: Invalid options, can't specify zero length\n"},
    {"PageAndAddress", {"-s", "1", "-S", "0x08000000", "dev"}, 1,
     "ERROR: Invalid options, can't specify start page / num pages and start address/length\n"},
    {"NegativeFrame", {"-F", "-1", "dev"}, 1, "ERROR: Invalid negative value for option -F\n"},
    {"SmallFrame", {"-F", "19:6", "dev"}, 1, "ERROR: current code cannot work with small frames.\nmin(RX) = 20, min(TX) = 6\n"},
    {"LargeFramesAreCapped", {"-F", "300:300", "dev"}, 0,
     "WARNING: Ignore RX length in option -F\nWARNING: Ignore TX length in option -F\n"},
    {"TwoDevices", {"dev1", "dev2"}, 1, "ERROR: Invalid parameter specified\n"},
    {"NoDevice", {"-R"}, 1, "ERROR: Device not specified\n"},
    {"VerifyWithoutWrite", {"-v", "-r", "x", "dev"}, 1, "ERROR: Invalid usage, -v is only valid when writing\n"},
    {"UnknownOption", {"-X", "dev"}, 1, "kvxboot: invalid option -- 'X'\n"},
    {"MissingArgument", {"dev", "-b"}, 1, "kvxboot: option requires an argument -- 'b'\n"},
    // Numbers that do not fit their field are refused, never cut or wrapped round.
    {"NegativeRetries", {"-n", "-1", "dev"}, 1, "ERROR: Option -n needs a number from 0 to 0x7fffffff, not \"-1\"\n"},
    {"ExecPast4GiB", {"-g", "0x100000000", "dev"}, 1, "ERROR: Option -g needs a number from 0 to 0xffffffff"},
    {"StartPagePastEveryEraseCommand", {"-s", "0x10000", "dev"}, 1, "ERROR: Option -s needs a number from 0 to 0xffff"},
    {"StartPageAllOnes", {"-s", "0xFFFFFFFF", "dev"}, 1, "ERROR: Option -s needs a number from 0 to 0xffff"},
    {"StartAddressPast4GiB", {"-S", "0x108000000", "dev"}, 1, "ERROR: Option -S needs a number from 0 to 0xffffffff"},
    {"StartAddressWithText", {"-S", "0x08000000x", "dev"}, 1, "ERROR: Option -S needs a number"},
    {"LengthPast4GiB", {"-S", "0x08000000:0x100000000", "dev"}, 1, "ERROR: Option -S needs a number from 0 to 0xffffffff"},
    {"RangeToTheEndOf4GiB", {"-S", "0xFFFFFF00:0x100", "dev"}, 1,
     "ERROR: The range of -S (0xffffff00 + 0x100) runs to the end of the 4 GiB address space or past it\n"},
    {"NegativePageCount", {"-e", "-1", "dev"}, 1, "ERROR: You need to specify a page count between 0 and 0xffff"},
    {"BusAddressPastInt", {"-a", "0x80000000", "dev"}, 1, "ERROR: Option -a needs a number from 0 to 0x7fffffff"},
    {"FramesNotANumber", {"-F", "256x", "dev"}, 1, "ERROR: Option -F needs RX[:TX], not \"256x\"\n"},
    // The program shows the manual: the parser only says so, whatever else is on the line.
    {"Help", {"-h", "-X"}, STM32_PARSE_HELP, ""},
    {"LongHelp", {"-b", "1234", "--help"}, STM32_PARSE_HELP, ""},
};

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, ParseResultAndMessage) {
  const OptionCase& c = GetParam();
  Stm32ClientOptions options;
  std::string err;
  EXPECT_EQ(parse(c.args, &options, &err), c.result);
  // Output and errors are searched together. An empty message matches anything, so such rows get
  // no check of their text here.
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
  // Help rows have an empty message, which the search above can't fail on, so silence is checked
  // separately.
  if (c.result == STM32_PARSE_HELP) {
    EXPECT_EQ(err, "");
  }
  // The manual is the program's to offer: a refused line gets only what is wrong with it.
  EXPECT_EQ(err.find("Usage:"), std::string::npos) << err;
}

// Row names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, Options, testing::ValuesIn(option_cases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(OptionValues, DefaultsAreRestoredOnEveryCallAndNumbersTakeBasePrefixes) {
  Stm32ClientOptions options;
  std::string err;
  // The values are picked to differ from the defaults checked after the second call, such as
  // 115200 against 57600 baud and 8 retries against 10.
  ASSERT_EQ(parse({"-b", "115200", "-R", "-v", "-w", "-", "-n", "010", "-g", "0x0", "-S", "0x08000100:0x200",
                   "-F", "0:100", "-i", "-3&-2,2:rts", "dev"},
                  &options, &err),
            0);
  EXPECT_EQ(options.baud_rate, 115200);
  EXPECT_TRUE(options.force_binary);  // "-" forces the binary parser
  // A leading zero selects octal, so "010" is 8 and not 10.
  EXPECT_EQ(options.retries, 8);
  // Address 0 is a valid argument to -g, so a flag of its own records that the option was present.
  EXPECT_TRUE(options.exec_given);
  EXPECT_EQ(options.start_address, 0x08000100u);
  EXPECT_EQ(options.length, 0x200u);
  // An RX length of 0 in "0:100" leaves the 256-byte maximum, while TX takes the 100 given.
  EXPECT_EQ(options.rx_frame_max, 256);
  EXPECT_EQ(options.tx_frame_max, 100);
  EXPECT_EQ(options.filename, "-");
  EXPECT_EQ(options.gpio, "-3&-2,2:rts");
  EXPECT_EQ(options.device, "dev");

  // The same object goes in again without being cleared. Parsing must itself reset what the first
  // line set, or verify, the retries and the GPIO string would carry over.
  ASSERT_EQ(parse({"-e", "0", "dev"}, &options, &err), 0);
  EXPECT_EQ(options.baud_rate, 57600);
  EXPECT_STREQ(options.serial_mode, "8e1");
  // A page count of 0 is accepted and means no erase, rather than being refused as a zero length
  // is.
  EXPECT_TRUE(options.no_erase);
  EXPECT_FALSE(options.verify);
  EXPECT_EQ(options.retries, 10);
  // The first line asked for a write; -e alone selects no operation, so this must be back at none.
  EXPECT_EQ(options.operation, STM32_OP_NONE);
  EXPECT_EQ(options.gpio, "");
}

}  // namespace
