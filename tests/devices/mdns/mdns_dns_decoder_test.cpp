// The DNS decoder meets whatever anyone on the network sends: well-formed answers decode with
// their compression, and hostile messages never make it read outside the datagram or loop.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devices/mdns/mdns_dns_decoder.hpp"
#include "devices/mdns/mdns_query_engine.hpp"
#include "tests/devices/mdns/mdns_test_packets.hpp"

namespace {

using namespace mdns_test;
using mdns::DnsRecord;

// Renders the part of a record that depends on its type, so that one string comparison checks type
// and content together. A type without its own case still gives text, such as "type99", so a
// record that is decoded but not interpreted shows up in the summary instead of vanishing.
std::string type_word(const DnsRecord& r) {
  switch (r.type) {
    case mdns::dns_type_ptr:
      return "PTR " + r.target;
    case mdns::dns_type_srv:
      return fmt::format("SRV {}:{}", r.target, r.port);
    case mdns::dns_type_txt:
      // Gives the number of entries and not their content, which keeps the expected text short
      // when a record holds 128 of them.
      return fmt::format("TXT x{}", r.txt.size());
    case mdns::dns_type_a:
    case mdns::dns_type_aaaa:
      return "ADDR " + r.address;
    default:
      return fmt::format("type{}", r.type);
  }
}

// "answer ok.local. ADDR 1.2.3.4" for every decoded record.
std::vector<std::string> summary(const Bytes& message) {
  // Keeps the decoder's order and adds nothing for a record that was skipped. An expected list
  // therefore fails on a missing, an extra or a misplaced record alike.
  std::vector<std::string> out;
  for (const auto& r : mdns::decode_dns_records(message)) {
    out.push_back(fmt::format("{} {} {}", mdns::section_word(r.section), r.name, type_word(r)));
  }
  return out;
}

// Must stay in step with valid_record() below: the address is its four data bytes 1, 2, 3, 4 and
// the name its owner name.
const std::string valid_summary = "answer ok.local. ADDR 1.2.3.4";
// The well-formed record that the hostile cases put beside a bad one. Placed after it, the record
// shows that decoding went on; placed before it, that earlier results survive when decoding ends.
// It has no compressed name, so it can stand at any offset.
Bytes valid_record() { return record(labels("ok.local."), 1, 1, 120, Bytes{1, 2, 3, 4}); }

// Joins the parts in argument order. Offsets used in pointers are counted over the joined bytes,
// so a part added in front of a pointer's target moves that target.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

// Builds one label, a length byte and then the fill bytes, without the zero that ends a name. The
// length must stay at 63 or below, because DNS uses the two top bits of that byte to tell labels
// from pointers. Four such labels and a zero make 4 * 64 + 1 = 257 bytes, just past the limit of
// 255 for a name.
Bytes label_of(std::size_t length, char fill) {
  Bytes out{static_cast<std::uint8_t>(length)};
  out.insert(out.end(), length, static_cast<std::uint8_t>(fill));
  return out;
}

Bytes too_many_txt_entries() {
  Bytes data;
  // The keys run from k0 to k199 and are all different, so a result of 128 entries comes from a
  // cap and not from duplicates being merged. The data adds up to 50 + 540 + 700 = 1290 bytes,
  // well within the 16-bit length of a record.
  for (int i = 0; i < 200; ++i) {
    const std::string s = fmt::format("k{}=v", i);
    data.push_back(static_cast<std::uint8_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
  }
  return concat({header(0, 1, 0, 0), record(labels("t.local."), 16, 1, 120, data)});
}

// A name at offset 12 of three 63-byte labels and "local" (199 bytes on the wire), then a PTR whose
// target adds a 63-byte label in front of it by compression: 263 bytes, past the limit.
Bytes compressed_name_too_long() {
  Bytes long_name = concat({label_of(63, 'a'), label_of(63, 'b'), label_of(63, 'c'), labels("local.")});
  // The first record's owner name starts right after the 12-byte header, which is why pointer(12)
  // reaches it. That record is valid and must appear in the result. The second fails by its target
  // alone, and the third shows that decoding resumes after it.
  return concat({header(0, 3, 0, 0), record(long_name, 1, 1, 120, Bytes{9, 9, 9, 9}),
                 record(labels("p.local."), 12, 1, 120, concat({label_of(63, 'd'), pointer(12)})), valid_record()});
}

// Record 1 (name "r.local.", 9 bytes at 12) carries opaque data at 31: label "c" and a pointer to
// 35, where record 2's name points back to 31: a loop through two places.
Bytes pointers_looping_through_two_places() {
  // Offset 31 is 12 for the header, 9 for the name and 10 for type, class, TTL and length. The
  // data takes 4 bytes, so the second record starts at 35. Reading its name goes 35, 31, past "c",
  // and back to 35. Type 99 keeps the first record's data uninterpreted, so that record still
  // decodes. A name of another length than "r.local." would need both offsets changed.
  return concat({header(0, 3, 0, 0), record(labels("r.local."), 99, 1, 120, concat({Bytes{1, 'c'}, pointer(35)})),
                 record(pointer(31), 1, 1, 120, Bytes{5, 5, 5, 5}), valid_record()});
}

// One hostile datagram with the summary lines that must be left of it, in message order. The name
// becomes part of the GoogleTest test name, so it must be unique in the suite and made of letters,
// digits or underscores.
struct HostileCase {
  const char* name;
  Bytes message;
  std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the type. Failures then show the case's name instead of a dump of the object.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileMessage : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileMessage, IsSkippedOrEndsDecodingWithoutLeavingTheBuffer) {
  // Compares the whole list, so a bad record that slips through fails the case just as a lost
  // valid one does.
  EXPECT_EQ(summary(GetParam().message), GetParam().expected);
}

// What follows a bad record depends on whether its end is still known. A bad pointer takes two
// bytes in place, and a bad target lies within a stated data length, so the decoder can step over
// the record and still read the valid one behind it. A plain label that is cut off, reserved or
// part of an overlong name ends decoding, and what came before is kept. PointerForward aims at 40
// in a message of 52 bytes: the target is inside the datagram, but ahead of the pointer, and is
// refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Decoder, HostileMessage,
    ::testing::Values(
        HostileCase{"PointerToItselfSkipsRecord",
                    concat({header(0, 2, 0, 0), record(pointer(12), 1, 1, 120, Bytes{1, 1, 1, 1}), valid_record()}),
                    {valid_summary}},
        HostileCase{"PointerAfterLabelsBackToOwnStartSkipsRecord",
                    concat({header(0, 2, 0, 0), record(concat({Bytes{1, 'x'}, pointer(12)}), 1, 1, 120, Bytes{1, 1, 1, 1}),
                            valid_record()}),
                    {valid_summary}},
        HostileCase{"PointerForwardSkipsRecord",
                    concat({header(0, 2, 0, 0), record(pointer(40), 1, 1, 120, Bytes{1, 1, 1, 1}), valid_record()}),
                    {valid_summary}},
        HostileCase{"PointerOutsideMessageSkipsRecord",
                    concat({header(0, 2, 0, 0), record(pointer(0x3FFF), 1, 1, 120, Bytes{1, 1, 1, 1}), valid_record()}),
                    {valid_summary}},
        HostileCase{"PointersLoopingThroughTwoPlacesSkipRecord", pointers_looping_through_two_places(),
                    {"answer r.local. type99", valid_summary}},
        HostileCase{"PointerCutAtMessageEndEndsDecoding", concat({header(0, 2, 0, 0), valid_record(), Bytes{0xC0}}),
                    {valid_summary}},
        HostileCase{"LabelPastEndEndsDecoding", concat({header(0, 2, 0, 0), valid_record(), Bytes{0x3F, 'a', 'b'}}),
                    {valid_summary}},
        HostileCase{"ReservedLabelTypeEndsDecoding",
                    concat({header(0, 2, 0, 0), valid_record(), record(Bytes{0x41, 'a', 0}, 1, 1, 1, Bytes{1, 1, 1, 1})}),
                    {valid_summary}},
        HostileCase{"NameLongerThanLimitEndsDecoding",
                    concat({header(0, 3, 0, 0), valid_record(),
                            record(concat({label_of(63, 'a'), label_of(63, 'b'), label_of(63, 'c'), label_of(63, 'd'),
                                           Bytes{0}}),
                                   1, 1, 120, Bytes{1, 1, 1, 1}),
                            valid_record()}),
                    {valid_summary}},
        HostileCase{"CompressedNameLongerThanLimitSkipsRecord", compressed_name_too_long(),
                    {"answer " + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                         ".local. ADDR 9.9.9.9",
                     valid_summary}},
        HostileCase{"RecordDataPastEndEndsDecoding",
                    [] {
                      Bytes m = concat({header(0, 2, 0, 0), valid_record(), labels("x.local.")});
                      // Type, class, TTL and data length are written by hand, in wire order, so
                      // that the length can disagree with the data: it announces 50 bytes and 4
                      // follow.
                      put16(m, 1), put16(m, 1), put32(m, 120), put16(m, 50);
                      append(m, Bytes{1, 2, 3, 4});
                      return m;
                    }(),
                    {valid_summary}},
        HostileCase{"FixedFieldsCutShortEndDecoding", concat({header(0, 2, 0, 0), valid_record(), labels("x."), Bytes{0, 1, 0}}),
                    {valid_summary}},
        HostileCase{"CountsLargerThanMessageStopAtItsEnd", concat({header(0, 65535, 65535, 65535), valid_record()}),
                    {valid_summary}},
        HostileCase{"MoreThan128TxtEntriesKeepFirst128", too_many_txt_entries(), {"answer t.local. TXT x128"}},
        HostileCase{"TxtStringPastRecordEndSkipsRecord",
                    concat({header(0, 2, 0, 0), record(labels("t.local."), 16, 1, 120, Bytes{5, 'a', '=', 'b'}), valid_record()}),
                    {valid_summary}},
        HostileCase{"PtrTargetRunningPastItsDataSkipsRecord",
                    concat({header(0, 2, 0, 0), record(labels("p.local."), 12, 1, 120, Bytes{3, 'a'}), valid_record()}),
                    {valid_summary}},
        HostileCase{"AddressOfWrongLengthSkipsRecord",
                    concat({header(0, 2, 0, 0), record(labels("h.local."), 1, 1, 120, Bytes{1, 2, 3}), valid_record()}),
                    {valid_summary}},
        HostileCase{"SrvWithoutTargetSkipsRecord",
                    concat({header(0, 2, 0, 0), record(labels("s.local."), 33, 1, 120, Bytes{0, 0, 0, 0, 0x11}), valid_record()}),
                    {valid_summary}},
        HostileCase{"TwoQuestionsGiveNoRecords",
                    concat({header(2, 1, 0, 0), labels("a.local."), Bytes{0, 12, 0, 1}, labels("b.local."), Bytes{0, 12, 0, 1},
                            valid_record()}),
                    {}},
        HostileCase{"QuestionCutShortGivesNoRecords", concat({header(1, 1, 0, 0), labels("a.local."), Bytes{0, 12}}), {}},
        HostileCase{"ShorterThanHeaderGivesNoRecords", Bytes{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0}, {}},
        HostileCase{"EmptyDatagramGivesNoRecords", Bytes{}, {}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(DnsDecoder, DecodesAnswerWithCompressedNamesInItsSections) {
  // The question's name at 12 is reused by the PTR's owner name and, through the PTR target,
  // by the SRV and TXT owner names; the SRV target's "local" points into the question too.
  Bytes m = concat({header(1, 1, 1, 2), labels(service_type), Bytes{0, 12, 0x80, 1}});
  // Must be computed before the PTR is appended: it is the offset where that record's data will
  // start, after a 2-byte pointer as owner name and 10 bytes of fixed fields. The header, the
  // 26-byte question name and its type and class make 42 bytes, so the data starts at 54.
  const std::uint16_t ptr_data = static_cast<std::uint16_t>(m.size() + 2 + 10);
  // The target is the label "Stu A" followed by a pointer to the question's name. Owner names that
  // point to this data thus need two jumps, first to 54 and then to 12.
  append(m, record(pointer(12), 12, 1, 4500, concat({Bytes{5, 'S', 't', 'u', ' ', 'A'}, pointer(12)})));
  // The sum is 31, the position of the length byte in front of "local" and not of its first
  // letter; a pointer has to land on a length byte.
  const std::uint16_t local = 12 + 1 + 13 + 1 + 4;  // "_netaudio-cmc" and "_udp" come before "local"
  // An unknown type with empty data is still returned, and it fills the one place in the authority
  // section, so the two records after it count as additional.
  append(m, record(pointer(ptr_data), 99, 1, 60, Bytes{}));
  // In mDNS the top bit of the class is the cache-flush flag. The decoder hands the class on with
  // that bit set, as the check for 0x8001 below expects.
  append(m, record(pointer(ptr_data), 33, 0x8001, 120, srv_data(1, 2, 4440, concat({Bytes{3, 'd', 'e', 'v'}, pointer(local)}))));
  append(m, record(pointer(ptr_data), 16, 0x8001, 4500, txt_data({"mf=Korvex", "model=DX 200", "flag", "=nokey", ""})));

  const auto records = mdns::decode_dns_records(m);
  // Ends the test here on a wrong count, because the checks below index into the vector.
  ASSERT_EQ(records.size(), 4u);
  const std::string instance = std::string("Stu A.") + service_type;
  EXPECT_EQ(records[0].section, mdns::DnsSection::answer);
  EXPECT_EQ(records[0].name, service_type);
  EXPECT_EQ(records[0].target, instance);
  EXPECT_EQ(records[0].ttl, 4500u);
  EXPECT_EQ(records[1].section, mdns::DnsSection::authority);
  EXPECT_EQ(records[1].type, 99);
  EXPECT_EQ(records[2].section, mdns::DnsSection::additional);
  EXPECT_EQ(records[2].name, instance);
  EXPECT_EQ(records[2].target, "dev.local.");
  EXPECT_EQ(records[2].rclass, 0x8001);
  EXPECT_EQ(records[2].priority, 1);
  EXPECT_EQ(records[2].weight, 2);
  EXPECT_EQ(records[2].port, 4440);
  ASSERT_EQ(records[3].txt.size(), 3u);  // strings without a key are ignored
  EXPECT_EQ(records[3].txt[0].key, "mf");
  EXPECT_EQ(records[3].txt[0].value, "Korvex");
  EXPECT_EQ(records[3].txt[1].value, "DX 200");
  EXPECT_EQ(records[3].txt[2].key, "flag");
  // A key without "=" has no value at all, which the decoder keeps apart from an empty value.
  EXPECT_FALSE(records[3].txt[2].value.has_value());
}

TEST(DnsDecoder, WritesAddressesNumericallyAndControlBytesEscaped) {
  // Sixteen bytes that must come out in the shortened form, with the run of zeros written as "::".
  Bytes aaaa{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes m = concat({header(0, 2, 0, 0), record(Bytes{3, 'a', '\n', 'b', 0}, 28, 1, 120, aaaa),
                          record(labels("t.local."), 16, 1, 120, txt_data({"k=v\r1"}))});
  const auto records = mdns::decode_dns_records(m);
  ASSERT_EQ(records.size(), 2u);
  // The newline is byte 10 and is written as a backslash and three decimal digits. The root label
  // adds the closing dot.
  EXPECT_EQ(records[0].name, "a\\010b.");
  EXPECT_EQ(records[0].address, "fe80::1");
  // The carriage return becomes \013 and the "1" after it stays text. The fixed width of three
  // digits is what keeps the two apart.
  EXPECT_EQ(records[1].txt.at(0).value, "v\\0131");
}

// Raw bytes and the text they must become. Both the name and the TXT value are checked against the
// same text, so the two paths have to escape alike.
struct WireTextCase {
  const char* name;
  std::string bytes;
  std::string text;
};

void PrintTo(const WireTextCase& c, std::ostream* os) { *os << c.name; }

class WireText : public ::testing::TestWithParam<WireTextCase> {};

// Names and TXT strings become text that prints on one line, fits into JSON, and reads back
// unambiguously: one \DDD per escaped byte, and valid UTF-8 unchanged.
TEST_P(WireText, EscapesEveryByteThatIsNotPrintableUtf8) {
  // The bytes are used as a single label, so a case must contain no dot and fit into 63 bytes.
  const Bytes m = concat({header(0, 2, 0, 0), record(labels(GetParam().bytes + ".local."), 1, 1, 120, Bytes{1, 2, 3, 4}),
                          record(labels("t.local."), 16, 1, 120, txt_data({"k=" + GetParam().bytes}))});
  const auto records = mdns::decode_dns_records(m);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, GetParam().text + ".local.");
  EXPECT_EQ(records[1].txt.at(0).value, GetParam().text);
  // By default dump() throws on a string that is not valid UTF-8, so this fails if a raw bad byte
  // gets through.
  EXPECT_NO_THROW(nlohmann::json(records[0].name).dump());
}

// The backslash itself is escaped as \092, so the literal text \010 cannot be mistaken for an
// escaped newline. In a broken sequence each byte is escaped by itself: e2 82 without its third
// byte gives \226\130. The surrogate, overlong and beyond-U+10FFFF cases have well-shaped lead and
// continuation bytes but are not legal UTF-8. The line breaks U+0085, U+2028 and U+2029 are legal,
// yet escaped so that the text stays on one line. Some literals are split because a hex escape
// would otherwise swallow a following letter such as "a".
INSTANTIATE_TEST_SUITE_P(
    Decoder, WireText,
    ::testing::Values(WireTextCase{"PrintableAscii", "Studio A-1", "Studio A-1"},
                      WireTextCase{"ControlBytes", "a\nb\x7f", "a\\010b\\127"},
                      WireTextCase{"Backslash", "a\\010", "a\\092010"},
                      WireTextCase{"ValidUtf8", "B\xc3\xbchne \xe2\x82\xac \xf0\x9f\x8e\xb5", "B\xc3\xbchne \xe2\x82\xac \xf0\x9f\x8e\xb5"},
                      WireTextCase{"LoneContinuationAndBadLeads", "\x80x\xff\xc0\xaf", "\\128x\\255\\192\\175"},
                      WireTextCase{"CutSequence", "ab\xe2\x82", "ab\\226\\130"},
                      WireTextCase{"SequenceBrokenByAscii", "\xe2" "a\xac", "\\226a\\172"},
                      WireTextCase{"Surrogate", "\xed\xa0\x80", "\\237\\160\\128"},
                      WireTextCase{"OverlongThreeBytes", "\xe0\x80\xaf", "\\224\\128\\175"},
                      WireTextCase{"BeyondU10FFFF", "\xf4\x90\x80\x80", "\\244\\144\\128\\128"},
                      WireTextCase{"UnicodeLineBreaks", "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9",
                                   "a\\194\\133b\\226\\128\\168c\\226\\128\\169"}),
    [](const ::testing::TestParamInfo<WireTextCase>& info) { return std::string(info.param.name); });

TEST(DnsDecoder, OnlyAMessageWithTheQrBitIsAResponse) {
  EXPECT_TRUE(mdns::is_dns_response(header(0, 1, 0, 0)));
  EXPECT_FALSE(mdns::is_dns_response(as_query(header(0, 1, 0, 0))));
  // The third byte has its top bit, QR, set, but four bytes are no complete header, so the message
  // does not count as a response.
  EXPECT_FALSE(mdns::is_dns_response(Bytes{0, 0, 0x84, 0}));
}

TEST(DnsDecoder, RootNameReadsAsDot) {
  // Receives the offset just after the name. For the root name that is the single zero byte, so 1.
  std::size_t next = 0;
  const Bytes m{0};
  EXPECT_EQ(mdns::read_dns_name(m, 0, &next), ".");
  EXPECT_EQ(next, 1u);
}

// The name ends up in the test name; valid tells whether a query may be built at all.
struct QueryCase {
  const char* name;
  std::string service_type;
  bool valid;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class PtrQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(PtrQuery, IsBuiltOnlyForValidNames) {
  // An invalid name has to give an empty optional, not a malformed query.
  EXPECT_EQ(mdns::build_ptr_query(GetParam().service_type, true).has_value(), GetParam().valid);
}

// NameOver255Bytes uses labels of 60 bytes, each legal alone, so only the total can reject it: 5 *
// 61 + 6 + 1 = 312 bytes on the wire. The 63 and 64 byte cases sit on both sides of the label
// limit with a total far below 255.
INSTANTIATE_TEST_SUITE_P(
    ServiceTypes, PtrQuery,
    ::testing::Values(QueryCase{"WithoutTrailingDot", "_netaudio-cmc._udp.local", true},
                      QueryCase{"WithTrailingDot", "_netaudio-cmc._udp.local.", true},
                      QueryCase{"Empty", "", false}, QueryCase{"RootOnly", ".", false},
                      QueryCase{"EmptyLabel", "_a.._udp.local", false},
                      QueryCase{"Label63Bytes", std::string(63, 'x') + ".local", true},
                      QueryCase{"Label64Bytes", std::string(64, 'x') + ".local", false},
                      QueryCase{"NameOver255Bytes",
                                std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                    std::string(60, 'd') + "." + std::string(60, 'e') + ".local",
                                false}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(PtrQueryMessage, TrailingDotMakesNoDifferenceAndAsksForUnicastPtr) {
  const auto with_dot = mdns::build_ptr_query("_netaudio-cmc._udp.local.", true);
  const auto without_dot = mdns::build_ptr_query("_netaudio-cmc._udp.local", true);
  // Both optionals are dereferenced below, so the test must end here if either is empty.
  ASSERT_TRUE(with_dot && without_dot);
  EXPECT_EQ(*with_dot, *without_dot);
  // A header with ID 0, no flags and one question, then the name, type 12 for PTR and class
  // 0x8001. In an mDNS question the top bit of the class asks for a unicast answer.
  const Bytes expected = concat({Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, labels(service_type), Bytes{0, 12, 0x80, 1}});
  EXPECT_EQ(*with_dot, expected);
  const auto multicast = mdns::build_ptr_query("_netaudio-cmc._udp.local", false);
  ASSERT_TRUE(multicast);
  // The class is the last field of the message. Without the unicast request it is plain 0x0001, so
  // the last byte is 1 and the one before it 0.
  EXPECT_EQ(multicast->back(), 1);
  EXPECT_EQ((*multicast)[multicast->size() - 2], 0);
}

}  // namespace
