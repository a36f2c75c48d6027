// The "Intel HEX" and "Raw BINARY" image parsers on files of their worst kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashers/stm32/bootloader/stm32_image_parser.hpp"
#include "tests/flashers/stm32/stm32_rig.hpp"

using stm32_rig::TempFile;

namespace {

// Drives the two image parsers through their function tables: create gives an opaque state, open
// binds it to a file, base, size, read, write and problem work on that state, and close ends it.
// The Intel HEX cases are rows holding a whole file and what should come out of it, and one
// parameterised test takes accepted and refused files through the same calls. The binary tests
// cover reading in pieces, replacing a file's content, and the limits of each open mode.
struct HexCase {
  const char* name;
  // A std::string with explicit lengths where needed, because some content holds zero bytes that
  // would end a C string.
  std::string text;
  int result;
  std::uint32_t base;
  std::string data;         // as hex digits
  std::string problem = "";  // what a refused file is told to be wrong with it
};

// GoogleTest finds this by argument type and prints the name instead of dumping the bytes of the
// struct.
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class HexParser : public testing::TestWithParam<HexCase> {};

// A record with the given data bytes.
std::string rec(unsigned type, unsigned offset, const std::vector<unsigned>& data) {
  return stm32_rig::hex_record(type, offset, std::string(data.begin(), data.end()));
}

// The checksum brings the sum of a record's bytes to 0 modulo 256: 0x01 + 0xFF = 0x100.
const std::string eof = ":00000001FF\n";
// Thirty-two digits are 16 bytes of 0xFF. The parentheses matter: braces would make a string of
// two characters.
const std::string gap16(32, 'f');

// The base is the address of the first data byte. A linear record gives the upper 16 bits, so 08
// 00 means 0x08000000; a segment record is shifted by 4, so 0x1000 with offset 4 gives 0x10004. In
// the gap case data ends at 0x12 and resumes at 0x22, leaving 16 bytes to fill. Two bytes at
// 0x0800FFFE end exactly at 0x08010000, so the next block follows with no filler. The strings used
// here must stay defined above the table, as initialisation follows the order of definition.
const HexCase hex_cases[] = {
    {"LinearBaseThenData", rec(4, 0, {0x08, 0x00}) + rec(0, 0, {1, 2, 3, 4}) + eof, PARSER_OK, 0x08000000, "01020304"},
    {"GapIsFilledWithFF", rec(0, 0x10, {1, 2}) + rec(0, 0x22, {3}) + eof, PARSER_OK, 0x10, "0102" + gap16 + "03"},
    {"SegmentAddress", rec(2, 0, {0x10, 0x00}) + rec(0, 4, {9}) + eof, PARSER_OK, 0x10004, "09"},
    {"SecondLinearBlockIsPadded", rec(4, 0, {0x08, 0x00}) + rec(0, 0xFFFE, {1, 2}) + rec(4, 0, {0x08, 0x01}) +
                                      rec(0, 0, {3}) + eof,
     PARSER_OK, 0x0800FFFE, "010203"},
    {"NoEndRecordIsAccepted", rec(0, 0, {5, 6}), PARSER_OK, 0, "0506"},
    {"RecordsAfterEndAreIgnored", rec(0, 0, {5}) + eof + rec(0, 1, {6}) + "garbage", PARSER_OK, 0, "05"},
    {"CrLfLines", ":0100000005FA\r\n:00000001FF\r\n", PARSER_OK, 0, "05"},
    {"EndRecordOnlyHoldsNoData", "\r\n" + eof, PARSER_OK, 0, ""},
    {"AddressRecordOnlyHoldsNoData", rec(4, 0, {0x08, 0x00}) + eof, PARSER_OK, 0x08000000, ""},
    {"WrongChecksum", rec(0, 0, {5}) + ":0100000005FB\n" + eof, PARSER_INVALID_FILE, 0, "",
     "line 2: checksum 0xFB, the record's bytes want 0xFA"},
    {"LineWithoutColon", rec(0, 0, {5}) + "X" + eof, PARSER_INVALID_FILE, 0, "", "line 2: a record must start with ':'"},
    {"EndsInsideRecord", ":0400000001", PARSER_INVALID_FILE, 0, "", "line 1: the record is cut short"},
    {"ShortHeader", ":04000", PARSER_INVALID_FILE, 0, "", "line 1: the record is cut short"},
    {"AddressBelowBase", rec(4, 0, {0x08, 0x01}) + rec(0, 0, {1}) + rec(4, 0, {0x08, 0x00}) + eof, PARSER_INVALID_FILE,
     0, "", "line 3: the address lies below the image's start"},
    {"RecordGoesBackwards", rec(0, 0x10, {1, 2}) + rec(0, 0x08, {3}) + eof, PARSER_INVALID_FILE, 0, "",
     "line 2: the data goes back to an address the file has already filled"},
    {"RecordOverlaps", rec(0, 0, {1, 2, 3, 4}) + rec(0, 2, {5, 6}) + eof, PARSER_INVALID_FILE, 0, "", "line 2: "},
    {"RecordBelowFirstOffset", rec(0, 0x100, {1}) + rec(0, 0, {2}) + eof, PARSER_INVALID_FILE, 0, "", "line 2: "},
    {"HugeGapIsRefused", rec(4, 0, {0x00, 0x00}) + rec(0, 0, {1}) + rec(4, 0, {0xFF, 0xFF}) + rec(0, 0, {2}) + eof,
     PARSER_INVALID_FILE, 0, "", "line 3: the image would span more than 64 MiB"},
    // Files whose first character other than a line end is not ':' are another parser's.
    {"BinaryImage", std::string("\x7f\x45\x4c\x46", 4), PARSER_OTHER_FORMAT, 0, ""},
    {"BinaryStartingWithLineEnds", "\r\n\n" + std::string("\x00:", 2) + eof, PARSER_OTHER_FORMAT, 0, ""},
    {"EmptyFile", "", PARSER_OTHER_FORMAT, 0, ""},
    {"OnlyLineEnds", "\n\r\n", PARSER_OTHER_FORMAT, 0, ""},
};

TEST_P(HexParser, ParsesOrRejectsWholeFile) {
  const HexCase& c = GetParam();
  TempFile file(c.text, ".hex");
  void* state = hex_parser.create();
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(hex_parser.open(state, file.path().c_str(), false), c.result);
  // Refused files must report base 0 too, even when an address record was read before the error.
  EXPECT_EQ(hex_parser.base(state), c.base);
  // A refused file yields nothing to write.
  const std::uint32_t size = hex_parser.size(state);
  // The length goes in as room and comes back as bytes read. Ten spare bytes show that read stops
  // at the end of the data, and keep the buffer non-empty when the size is 0.
  unsigned length = size + 10;
  std::vector<char> buffer(length);
  ASSERT_EQ(hex_parser.read(state, buffer.data(), &length), PARSER_OK);
  ASSERT_EQ(length, size);
  EXPECT_EQ(stm32_rig::to_hex(std::string(buffer.data(), length)), c.data);
  const std::string problem = hex_parser.problem(state);
  if (c.result == PARSER_INVALID_FILE) {
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
  } else {
    EXPECT_EQ(problem, "");
  }
  hex_parser.close(state);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexParser, testing::ValuesIn(hex_cases),
                         [](const testing::TestParamInfo<HexCase>& info) { return std::string(info.param.name); });

TEST(HexParserOpen, IsReadOnlyAndReportsMissingFiles) {
  void* state = hex_parser.create();
  EXPECT_EQ(hex_parser.open(state, "/nonexistent/image.hex", false), PARSER_SYSTEM_ERROR);
  // The path can be opened, so the refusal comes from asking for write mode.
  EXPECT_EQ(hex_parser.open(state, "/dev/null", true), PARSER_READ_ONLY);
  hex_parser.close(state);
  EXPECT_STREQ(image_parser_result_text(PARSER_INVALID_FILE), "Invalid File");
  EXPECT_STREQ(image_parser_result_text(PARSER_OTHER_FORMAT), "Other File Format");
  EXPECT_STREQ(image_parser_result_text(9), "Unknown Error");
}

TEST(BinaryParser, ReadsAThousandBytesInFourPieces) {
  TempFile file(stm32_rig::counting_image(1000));
  void* state = binary_parser.create();
  ASSERT_EQ(binary_parser.open(state, file.path().c_str(), false), PARSER_OK);
  EXPECT_EQ(binary_parser.size(state), 1000u);
  EXPECT_EQ(binary_parser.base(state), 0u);
  std::vector<unsigned> pieces;
  std::string all;
  for (int i = 0; i < 4; ++i) {
    char buffer[256];
    // Set again on each pass because read overwrites it with the count delivered; 1000 bytes come
    // as three times 256 and then 232.
    unsigned length = sizeof buffer;
    ASSERT_EQ(binary_parser.read(state, buffer, &length), PARSER_OK);
    pieces.push_back(length);
    all.append(buffer, length);
  }
  EXPECT_EQ(pieces, (std::vector<unsigned>{256, 256, 256, 232}));
  EXPECT_EQ(all, stm32_rig::counting_image(1000));
  EXPECT_EQ(binary_parser.write(state, "x", 1), PARSER_READ_ONLY);
  binary_parser.close(state);
}

TEST(BinaryParser, WritesAFileAndRefusesToReadIt) {
  // The old content is longer than what gets written, so finding exactly "abc" afterwards proves
  // that opening for writing discards it.
  TempFile file("old content that is longer");
  void* state = binary_parser.create();
  ASSERT_EQ(binary_parser.open(state, file.path().c_str(), true), PARSER_OK);
  EXPECT_EQ(binary_parser.write(state, "abc", 3), PARSER_OK);
  char buffer[4];
  unsigned length = 4;
  EXPECT_EQ(binary_parser.read(state, buffer, &length), PARSER_WRITE_ONLY);
  // Closed before the file is read back, so the check doesn't depend on when written bytes reach
  // the disk.
  binary_parser.close(state);
  std::ifstream in(file.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");

  void* missing = binary_parser.create();
  // A missing file is PARSER_INVALID_FILE here, whereas the hex parser answers
  // PARSER_SYSTEM_ERROR.
  EXPECT_EQ(binary_parser.open(missing, "/nonexistent/x.bin", false), PARSER_INVALID_FILE);
  binary_parser.close(missing);
}

}  // namespace
