// The package builder of lagunor-pack: the package it writes, what it
// refuses because the update would, and a package built from Intel HEX
// images applied to the simulated sample instrument.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/pack/builder.h"
#include "app/review/review.h"
#include "engine/engine_support.h"
#include "link/hex.h"
#include "pack_support.h"

namespace lagunor::pack {
namespace {

using nlohmann::json;
using testing::HexOf;
using testing::IntelHex;
using testing::MemoryFiles;
using testing::Pattern;
using testing::SRecords;

// A release for the sample instrument of examples/ (product 16, serial
// 12345): code 1.03.01 on all three chips, from Intel HEX images at the
// chips' byte addresses (chip 2's above 64 KiB).
json SampleRelease() {
  // Blocks are 64 bytes, so a W section's start block times 64 is the byte address its image is
  // read from: chip 1 block 16 is 1024. The N section with ID 12 and values [1, 3, 1, 0] is later
  // found in chip 1's datamap as version 1, start 3, length 1. The chips' datamaps sit at 248-249,
  // 16-17 and 240-241, clear of the code at 16-23, 1024-1043 and 16-21.
  return json::parse(R"({
    "schema": "lagunor-pack/manifest/1", "format_version": 10, "product_id": 16, "type": "upgrade",
    "fill": "0xFF",
    "chips": [
      {"chip": 1, "blocks": 256, "datamap_start": 248, "datamap_blocks": 2},
      {"chip": 2, "blocks": 65536, "datamap_start": 16, "datamap_blocks": 2},
      {"chip": 3, "blocks": 256, "datamap_start": 240, "datamap_blocks": 2}],
    "sections": [
      {"kind": "N", "id": 12, "chip": 1, "values": [1, 3, 1, 0]},
      {"kind": "N", "id": 17, "chip": 1, "values": [256, 12345, 0, 0]},
      {"kind": "W", "id": 1, "chip": 1, "version": 104, "start": 16, "image": "c1.hex"},
      {"kind": "W", "id": 2, "chip": 2, "version": 104, "start": 1024, "image": "c2.hex"},
      {"kind": "W", "id": 3, "chip": 3, "version": 104, "start": 16, "image": "c3.hex"}]})");
}

// The images of SampleRelease: 8, 20 and 6 blocks; the last block of chip
// 3's code holds 10 bytes, the rest is filled.
std::map<std::string, std::string> SampleImages() {
  // Pattern(6, 3) gives six blocks (384 bytes), cut to 330: five whole blocks and 10 bytes of the
  // sixth, which the builder must fill out with the manifest's fill.
  std::vector<std::uint8_t> c3 = Pattern(6, 3);
  c3.resize(5 * 64 + 10);
  // The addresses are start block times 64: 16 * 64 = 1024 for chips 1 and 3, and 1024 * 64 =
  // 65536 for chip 2, the first address past what a 16-bit Intel HEX record offset can hold.
  return {{"c1.hex", IntelHex({{16 * 64, Pattern(8, 1)}})},
          {"c2.hex", IntelHex({{1024 * 64, Pattern(20, 2)}})},
          {"c3.hex", IntelHex({{16 * 64, c3}})}};
}

// A refused manifest is only recorded as a test failure; r.Value is returned anyway, so the
// calling test goes on with whatever ParseManifest left there.
Manifest Parse(const json& doc) {
  ManifestRead r = ParseManifest(doc.dump(), "");
  if (!r.Result) ADD_FAILURE() << "the test's manifest: " << r.Result.Reason;
  return r.Value;
}

// This throws instead of failing softly: gtest reports the exception and ends the test, since
// there is no instrument to update without the example configuration.
sim::Config SampleConfig() {
  std::ifstream in(std::string(LAGUNOR_EXAMPLES) + "/instrument.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  sim::ConfigResult r = sim::ParseConfig(ss.str());
  if (!r.Config) throw std::runtime_error("sample instrument: " + r.Error);
  return *r.Config;
}

// A package built from Intel HEX images updates the simulated instrument
// exactly: every block of each section holds the image's bytes (the fill
// where the image has none), and each datamap row states the CRC the
// package review gives the section.
TEST(PackBuilder, APackageFromIntelHexImagesLeavesTheImagesInTheInstrumentsFlash) {
  const Manifest m = Parse(SampleRelease());
  std::map<std::string, std::string> images = SampleImages();
  const Built built = Build(m, MemoryFiles(images));
  ASSERT_TRUE(built.Result) << built.Result.Reason << "\n" << built.Where;
  // The review is made from the checked package the build returns; its section CRCs are compared
  // below with what the simulated update writes into each datamap.
  const review::Review facts = review::ReviewPackage(*built.Checked.Checked);

  lagunor::testing::EngineWorld world(SampleConfig());
  // EngineWorld runs the whole update on a simulated instrument made from the sample
  // configuration; on failure the captions it recorded are printed.
  ASSERT_EQ(world.Update(built.Text), UpdateOutcome::Succeeded) << ::testing::PrintToString(world.Captions());

  struct Expect {
    int section;  // in the manifest, from 0
    int chip;     // index
    int start;
    std::vector<std::uint8_t> bytes;
  };
  // Chip 3's expected bytes: the six pattern blocks with bytes 330 to 383 (the last 54 bytes of
  // the sixth block) set to 0xFF, the fill, where the image had no data.
  std::vector<std::uint8_t> c3 = Pattern(6, 3);
  std::fill(c3.begin() + 5 * 64 + 10, c3.end(), 0xFF);
  // Sections 2, 3 and 4 are the manifest's W sections. The chip here is a 0-based index while the
  // manifest counts chips from 1, so manifest chip 1 is index 0.
  const Expect expects[] = {{2, 0, 16, Pattern(8, 1)}, {3, 1, 1024, Pattern(20, 2)}, {4, 2, 16, c3}};
  for (const Expect& e : expects) {
    SCOPED_TRACE(m.Sections[static_cast<std::size_t>(e.section)].Name);
    // 512, 1280 and 384 bytes give 8, 20 and 6 blocks; each is compared separately, so a failure
    // names the first block that differs.
    const int blocks = static_cast<int>(e.bytes.size() / 64);
    for (int b = 0; b < blocks; ++b) {
      const std::vector<std::uint8_t> block(e.bytes.begin() + 64 * b, e.bytes.begin() + 64 * (b + 1));
      ASSERT_EQ(world.Flash(e.chip, e.start + b), HexOf(block)) << "block " << e.start + b;
    }
    // Each section's datamap row is found by its section ID; its start, length and version must
    // equal the manifest's start, the image's block count and 104.
    const auto rows = lagunor::testing::Datamap(world, e.chip);
    const auto* row = lagunor::testing::Find(rows, static_cast<int>(m.Sections[static_cast<std::size_t>(e.section)].Id));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->start, e.start);
    EXPECT_EQ(row->length, blocks);
    EXPECT_EQ(row->version, 104);
    // facts.Sections is indexed like the manifest's sections, so e.section picks the same section
    // in both.
    const auto& crc = facts.Sections[static_cast<std::size_t>(e.section)].Crc;
    ASSERT_TRUE(crc.has_value());
    EXPECT_EQ(row->crc, *crc) << "the CRC the review states is the datamap's";
  }
  // The N section with ID 12 has no data blocks: its four values become the row itself, and the
  // first three land as version 1, start 3, length 1.
  const auto chip1 = lagunor::testing::Datamap(world, 0);
  const auto* code = lagunor::testing::Find(chip1, 12);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ((std::array<int, 3>{code->version, code->start, code->length}), (std::array<int, 3>{1, 3, 1}));
}

// Every record as its format version writes it: CR LF line ends, numbers
// in decimal, upper-case hex, the flags and the header lines of the version.
TEST(PackBuilder, WritesEachRecordAsItsFormatVersionHasIt) {
  // One 64-byte block as a data line: the 62 zero bytes are 124 '0' digits, then AB CD, the same
  // bytes as lists.img below.
  const std::string data = std::string(124, '0') + "ABCD";  // one block: 62 zero bytes, then AB CD
  // The M sections and the N section have no "name": the expected text shows the builder gives
  // them "PSoC 3 Cal Table", "User Cal Table" and "Airspeed Config1" by their IDs, while the W
  // section keeps its own "Lists".
  json doc = json::parse(R"({
    "schema": "lagunor-pack/manifest/1", "format_version": 10, "product_id": 4, "type": "overwrite-all",
    "fill": "0x00",
    "chips": [{"chip": 2, "blocks": 256, "datamap_start": 240, "datamap_blocks": 1}],
    "sections": [
      {"kind": "W", "id": 10, "name": "Lists", "chip": 2, "overwrite": false, "version": 7, "start": 3,
       "image": {"file": "lists.img", "format": "binary"}},
      {"kind": "M", "id": 7, "chip": 2, "version": 1, "start": 100, "blocks": 4, "no_truncate": true},
      {"kind": "M", "id": 8, "chip": 2, "version": 1, "start": 110, "blocks": 2, "no_truncate": false},
      {"kind": "N", "id": 13, "chip": 2, "values": [1, 2, 3, 65535]}]})");
  const std::map<std::string, std::string> files = {{"lists.img", std::string(62, '\0') + "\xAB\xCD"}};
  struct Case {
    int format;
    const char* header;
    const char* w_flag;  // the W and N records' OverwriteExisting lines
    const char* n_flag;
  };
  // Each case's header and flag lines, read from the strings: format 10 has the version, the
  // product ID 4 and a TYPE line; 9 writes OVERWRITEALL=TRUE instead; 7 drops the product line; 5
  // drops the flag lines as well; 3 keeps only the version.
  const Case cases[] = {
      {10, "10\r\n4\r\nTYPE=OVERWRITEALL\r\n", "FALSE\r\n", "TRUE\r\n"},
      {9, "9\r\n4\r\nOVERWRITEALL=TRUE\r\n", "FALSE\r\n", "TRUE\r\n"},
      {7, "7\r\nOVERWRITEALL=TRUE\r\n", "FALSE\r\n", "TRUE\r\n"},
      {5, "5\r\nOVERWRITEALL=TRUE\r\n", "", ""},
      {3, "3\r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    json d = doc;
    d["format_version"] = c.format;
    // The manifest is changed to fit each version: no product_id below 8, type "upgrade" below 4
    // (format 3's header has no overwrite-all line), and no "overwrite" below 6, as the refusal
    // test shows format 5 has no OverwriteExisting line.
    if (c.format < 8) d.erase("product_id");
    if (c.format < 4) d["type"] = "upgrade";
    if (c.format < 6) d["sections"][0].erase("overwrite");
    const Built built = Build(Parse(d), MemoryFiles(files));
    ASSERT_TRUE(built.Result) << built.Result.Reason;
    // W record order: kind, ID, name, flag, version 7, chip 2, start 3, block count 1, data. M:
    // kind, ID, name, version, chip, start, blocks, no_truncate as 1 or 0. N: kind, ID, name,
    // flag, chip, then the four values. The N flag is TRUE while the W flag follows the manifest's
    // "overwrite": false.
    EXPECT_EQ(built.Text, std::string(c.header) + "W\r\n10\r\nLists\r\n" + c.w_flag + "7\r\n2\r\n3\r\n1\r\n" + data +
                              "\r\n"
                              "M\r\n7\r\nPSoC 3 Cal Table\r\n1\r\n2\r\n100\r\n4\r\n1\r\n"
                              "M\r\n8\r\nUser Cal Table\r\n1\r\n2\r\n110\r\n2\r\n0\r\n"
                              "N\r\n13\r\nAirspeed Config1\r\n" +
                              c.n_flag + "2\r\n1\r\n2\r\n3\r\n65535\r\n");
  }
}

// What the update would refuse, or what could not be written as the
// package format reads it, is refused before anything is written, naming
// the section.
TEST(PackBuilder, WhatTheUpdateWouldRefuseIsRefusedNamingTheSection) {
  // A 16-block loader whose CRC is checked below to be neither known-good value, so the W section
  // with ID 20 using it must be refused; the message shows the CRC as two hex bytes.
  const std::vector<std::uint8_t> loader = Pattern(16, 9);
  const std::uint16_t loader_crc = ShiftInCrc(std::span<const std::uint8_t>(loader));
  struct Case {
    std::function<void(json&)> change;
    std::string reason;
  };
  // Each case makes one change to a fresh copy of the sample release. Messages count sections from
  // 1, so sections[2] is "section 3". Where a section has no name, the message gives the name the
  // builder takes from its ID (ID 1 is "PSoC 1 Code").
  const Case cases[] = {
      {[](json& d) { d["sections"][2]["id"] = 151, d["sections"][2]["name"] = "Code"; },
       "section 3 (\"Code\", ID 151): section ID 151 is one a datamap cannot hold (0-150); the update refuses it"},
      {[](json& d) { d["sections"][0]["id"] = -1, d["sections"][0]["name"] = "Minus"; },
       "section 1 (\"Minus\", ID -1): section ID -1 is one a datamap cannot hold (0-150); the update refuses it"},
      {[](json& d) {
         d["sections"][2]["id"] = 12;
         d["sections"][2]["name"] = "Version";
       },
       "section 3 (\"Version\", ID 12): an identity row (versions, serial number, configuration) carries values, "
       "not data: give it as an \"N\" section with its four values; the update refuses it as \"W\""},
      {[](json& d) {
         d["sections"].push_back(
             json{{"kind", "M"}, {"id", 34}, {"chip", 1}, {"version", 2}, {"start", 3}, {"blocks", 0}, {"no_truncate", false}});
       },
       "section 6 (\"Vexa Version\", ID 34): an identity row (versions, serial number, configuration) carries "
       "values, not data: give it as an \"N\" section with its four values; the update refuses it as \"M\""},
      {[](json& d) { d["sections"][3]["chip"] = 4; },
       "section 4 (\"PSoC 2 Code\", ID 2): chip 4 is not one the manifest's \"chips\" describe"},
      {[](json& d) { d["sections"][1]["chip"] = 0; },
       "section 2 (\"Serial Num\", ID 17): chip 0: chips are counted from 1"},
      {[](json& d) {
         // The "address" object maps the section's first byte to the image's address 1024, so
         // c1.hex still fits after only the start moves. Eight blocks from 250 run to 257, past
         // chip 1's 256 blocks.
         d["sections"][2]["start"] = 250;
         d["sections"][2]["image"] = json{{"file", "c1.hex"}, {"address", 16 * 64}};
       },
       "section 3 (\"PSoC 1 Code\", ID 1): blocks 250-257 lie outside chip 1, which has 256 blocks; the update "
       "refuses it"},
      {[](json& d) {
         // Eight blocks from 244 end at 251 and cover the datamap blocks 248-249.
         d["sections"][2]["start"] = 244;
         d["sections"][2]["image"] = json{{"file", "c1.hex"}, {"address", 16 * 64}};
       },
       "section 3 (\"PSoC 1 Code\", ID 1): blocks 244-251 reach into chip 1's datamap (blocks 248-249); the update "
       "refuses it"},
      {[](json& d) {
         // Chip 3's code occupies blocks 16-21 (six blocks from 16), so this four-block section at
         // 20-23 shares blocks 20 and 21 with it.
         d["sections"].push_back(
             json{{"kind", "M"}, {"id", 7}, {"chip", 3}, {"version", 1}, {"start", 20}, {"blocks", 4}, {"no_truncate", true}});
       },
       "section 6 (\"PSoC 3 Cal Table\", ID 7): blocks 20-23 overlap section 5 (\"PSoC 3 Code\", ID 3) at blocks "
       "20-21 of chip 3; the update refuses a section written over another"},
      {[](json& d) { d["sections"][4]["id"] = 1; },
       "section 5 (\"PSoC 1 Code\", ID 1): section ID 1 is section 3 (\"PSoC 1 Code\", ID 1) already; a package "
       "gives each section once"},
      {[](json& d) { d["sections"][2]["version"] = 65536; },
       "section 3 (\"PSoC 1 Code\", ID 1): version 65536 does not fit the datamap (0-65535)"},
      {[](json& d) { d["sections"][2]["version"] = -1; },
       "section 3 (\"PSoC 1 Code\", ID 1): version -1 does not fit the datamap (0-65535)"},
      {[](json& d) { d["sections"][2]["start"] = 65536; },
       "section 3 (\"PSoC 1 Code\", ID 1): start block 65536 is not 0-65535"},
      {[](json& d) { d["sections"][2]["blocks"] = 65536; },
       "section 3 (\"PSoC 1 Code\", ID 1): number of blocks 65536 is not 0-65535"},
      {[](json& d) {
         // product_id is erased because the header of any format below 8 has no product line; only
         // the "overwrite" flag is left to be refused.
         d["format_version"] = 5;
         d.erase("product_id");
         d["sections"][2]["overwrite"] = false;
       },
       "section 3 (\"PSoC 1 Code\", ID 1): format version 5 has no OverwriteExisting line (it comes with format "
       "version 6); leave \"overwrite\" out"},
      {[](json& d) { d["sections"][2]["name"] = ""; },
       "section 3 (\"\", ID 1): its name is empty (the package's line reader skips a blank line)"},
      {[](json& d) { d["sections"][2]["name"] = " Code"; },
       "section 3 (\" Code\", ID 1): its name begins or ends with a space, which the package's line reader drops"},
      {[](json& d) { d["sections"][2]["name"] = "Code\r"; },
       "section 3 (\"Code\r\", ID 1): its name holds a control character"},
      {[](json& d) {
         // With no address given, the binary loader is placed at block 0 of chip 2; its CRC, from
         // Pattern(16, 9), is not a known-good one.
         d["sections"].push_back(json{{"kind", "W"}, {"id", 20}, {"chip", 2}, {"version", 1}, {"start", 0}, {"image", "l.bin"}});
       },
       "section 6 (\"PSoC 2 Loader\", ID 20): a first-version loader must have a known-good CRC on chip 2 (FD82, or "
       "23F5 for the second version); its data's CRC is " +
           ToHexBytes(loader_crc, 2) + ", which the update refuses"},
      {[](json& d) { d["sections"][2]["image"] = "missing.hex"; },
       "section 3 (\"PSoC 1 Code\", ID 1): image missing.hex: no such file (missing.hex)"},
      {[](json& d) { d["sections"][2]["image"] = "damaged.hex"; },
       "section 3 (\"PSoC 1 Code\", ID 1): image damaged.hex: line 2: checksum wrong"},
      {[](json& d) { d["sections"][2]["blocks"] = 4; },
       "section 3 (\"PSoC 1 Code\", ID 1): image c1.hex: line 18: address 0x500 lies beyond the section's last "
       "byte (0x4FF)"},
      {[](json& d) { d["sections"][2]["image"] = json{{"file", "l.bin"}, {"address", 0}}; },
       "section 3 (\"PSoC 1 Code\", ID 1): image l.bin: a binary image has no addresses; leave \"address\" out"},
  };
  std::map<std::string, std::string> files = SampleImages();
  files["l.bin"] = std::string(loader.begin(), loader.end());
  std::string damaged = files["c1.hex"];
  // The character 20 places after the first CR LF lies inside c1.hex's second record; flipping '0'
  // and '1' always changes it, so the record's checksum no longer matches.
  damaged[damaged.find("\r\n") + 20] = damaged[damaged.find("\r\n") + 20] == '0' ? '1' : '0';
  files["damaged.hex"] = damaged;
  // A loader with a known-good CRC passes where the unknown one is refused.
  ASSERT_NE(loader_crc, 0xFD82);
  ASSERT_NE(loader_crc, 0x23F5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    json d = SampleRelease();
    c.change(d);
    const Built built = Build(Parse(d), MemoryFiles(files));
    EXPECT_FALSE(built.Result);
    EXPECT_EQ(built.Result.Reason, c.reason);
  }

  // The same sections where they may go are built: an EEPROM's negative
  // version (a record size written whole), a loader with a known-good CRC,
  // sections that touch without overlapping.
  json fine = SampleRelease();
  fine["sections"].push_back(json{{"kind", "W"}, {"id", 9}, {"chip", 1}, {"version", -40}, {"start", 232},
                                  {"image", "e.bin"}});
  fine["sections"].push_back(json{{"kind", "W"}, {"id", 20}, {"chip", 2}, {"version", 1}, {"start", 0},
                                  {"image", "good-loader.bin"}});
  // Chip 3's code ends at block 21, so this section at 22-25 touches it without sharing a block.
  fine["sections"].push_back(json{{"kind", "M"}, {"id", 7}, {"chip", 3}, {"version", 1}, {"start", 22},
                                  {"blocks", 4}, {"no_truncate", true}});
  fine["sections"][2]["start"] = 240;  // blocks 240-247, the datamap from 248 on
  const std::string good_loader = [&] {
    // WithCrc makes the 16 data lines' CRC 0xFD82, the known-good first-version value; the lines'
    // hex is turned into raw bytes for a binary image.
    lagunor::testing::Lines lines = lagunor::testing::WithCrc(lagunor::testing::DataLines(16, 4), 0xFD82);
    std::string bytes;
    for (const auto& l : lines)
      for (const std::uint8_t b : lagunor::testing::BytesOfHex(l)) bytes += static_cast<char>(b);
    return bytes;
  }();
  // 128 bytes make two blocks, 232-233, on chip 1, below the code that now starts at 240.
  files["e.bin"] = std::string(128, '\x30');
  files["good-loader.bin"] = good_loader;
  // c1.hex is made again at 240 * 64, since with no address the image is read from the section's
  // start block times 64.
  files["c1.hex"] = IntelHex({{240 * 64, Pattern(8, 1)}});
  const Built built = Build(Parse(fine), MemoryFiles(files));
  EXPECT_TRUE(built.Result) << built.Result.Reason;
}

// The validator the update uses has the last word: a text it refuses, or
// that does not read back as the sections it was built from, is refused
// with the message --check gives.
TEST(PackBuilder, TheValidatorHasTheLastWordOnTheText) {
  // Verify is given the text, the manifest and the sections the build returned; each case edits
  // the good text, and the unchanged text must pass at the end.
  const Manifest m = Parse(SampleRelease());
  const Built good = Build(m, MemoryFiles(SampleImages()));
  ASSERT_TRUE(good.Result) << good.Result.Reason;
  struct Case {
    std::function<void(std::string&)> change;
    const char* reason;
    const char* where;
  };
  // From the start of "\r\nW\r\n1\r\n", the lines up to the block count take 42 characters
  // (2+3+3+13+6+5+3+4+3), so offset 50 is the eighth digit of the first data line. "PSoC 1
  // Code\r\nTRUE" is 17 characters, and the first 8 characters "10\r\n16\r\n" become
  // "10\r\n4\r\n". The last two edits leave a valid package that no longer matches the built
  // sections, so Where stays empty.
  const Case cases[] = {
      {[](std::string& t) { t[t.find("\r\nW\r\n1\r\n") + 50] = 'G'; },
       "Firmware update file is corrupted!\nReason: Invalid hex digit(s)", "At line 30, in record 3 (W)"},
      {[](std::string& t) { t.replace(t.find("PSoC 1 Code\r\nTRUE"), 17, "PSoC 1 Code\r\nYES"); },
       "Firmware update file is corrupted!\nReason: Invalid OverwriteExisting Flag: YES", "At line 25, in record 3 (W)"},
      {[](std::string& t) { t.replace(0, 8, "10\r\n4\r\n"); },
       "Firmware update file is corrupted. (Wrong Product ID)\r\nThe package is for product \"4\", not product 16.", ""},
      {[](std::string& t) { t.replace(t.find("PSoC 1 Code"), 11, "PSoC 1 Cod3"); },
       "section 3 (\"PSoC 1 Code\", ID 1) does not read back as written", ""},
      {[](std::string& t) { t.replace(t.find("\r\n104\r\n1\r\n16\r\n"), 14, "\r\n104\r\n1\r\n17\r\n"); },
       "section 3 (\"PSoC 1 Code\", ID 1) does not read back as written", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string text = good.Text;
    c.change(text);
    const Built v = Verify(text, m, good.Sections);
    EXPECT_FALSE(v.Result);
    EXPECT_EQ(v.Result.Reason, c.reason);
    EXPECT_EQ(v.Where, c.where);
  }
  EXPECT_TRUE(Verify(good.Text, m, good.Sections).Result) << "the text as built passes";
}

}  // namespace
}  // namespace lagunor::pack
