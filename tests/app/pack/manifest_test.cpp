// The release manifest of lagunor-pack: a manifest's form is checked field
// by field, and every fault names its place.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "app/pack/manifest.h"

namespace lagunor::pack {
namespace {

using nlohmann::json;

// A manifest that passes every check. Each failing case changes one thing in a fresh copy, so the
// fault it reports can come only from that change. It holds one section of each kind, N, W and M,
// at indexes 0, 1 and 2. Its datamap, 2 blocks from block 248, ends inside the chip's 256 blocks.
json Base() {
  return json::parse(R"({
    "schema": "lagunor-pack/manifest/1", "format_version": 10, "product_id": 16, "type": "upgrade",
    "fill": "0xFF",
    "chips": [{"chip": 1, "blocks": 256, "datamap_start": 248, "datamap_blocks": 2}],
    "sections": [
      {"kind": "N", "id": 12, "chip": 1, "values": [1, 3, 1, 0]},
      {"kind": "W", "id": 1, "chip": 1, "version": 103, "start": 16, "image": "code.hex"},
      {"kind": "M", "id": 5, "chip": 1, "version": 1, "start": 224, "blocks": 4, "no_truncate": false}
    ]})");
}

// Replaces the W section's bare file name with an image object giving its format and address, and
// gives that section its own fill, to show that these are read in place of what the file name and
// the manifest-wide fill would give.
TEST(Manifest, AGoodManifestReadsWithItsDefaults) {
  json doc = Base();
  doc["output"] = "out/update.pkg";
  doc["sections"][1]["image"] = json{{"file", "code.img"}, {"format", "ihex"}, {"address", "0x8000"}};
  doc["sections"][1]["fill"] = "0x00";
  // "rel" is the manifest's folder: relative paths inside the manifest, such as output and image
  // files, are joined to it.
  const ManifestRead r = ParseManifest(doc.dump(), "rel");
  ASSERT_TRUE(r.Result) << r.Result.Reason;
  const Manifest& m = r.Value;
  EXPECT_EQ(m.FormatVersion, 10);
  EXPECT_EQ(m.ProductId, 16);
  EXPECT_EQ(m.Fill, 0xFF);
  // Taken from the manifest's folder, in the system's own separators.
  EXPECT_EQ(m.Output, (std::filesystem::path("rel") / "out" / "update.pkg").string());
  ASSERT_EQ(m.Sections.size(), 3u);
  EXPECT_EQ(m.Sections[0].Name, "Ex Version Num") << "a known ID's name when none is given";
  // The N entry gives no overwrite, yet Overwrite reads true; OverwriteGiven stays false, so a
  // default can be told apart from an explicit true.
  EXPECT_TRUE(m.Sections[0].Overwrite);
  EXPECT_FALSE(m.Sections[0].OverwriteGiven);
  ASSERT_TRUE(m.Sections[1].Image.has_value());
  EXPECT_EQ(m.Sections[1].Image->Path, (std::filesystem::path("rel") / "code.img").string());
  EXPECT_EQ(m.Sections[1].Image->Format, ImageFormat::kIntelHex);
  EXPECT_EQ(m.Sections[1].Image->Address, 0x8000u);
  EXPECT_EQ(m.Sections[1].Fill, 0x00);
  // A W section that states no blocks takes its length from its image.
  EXPECT_FALSE(m.Sections[1].Blocks.has_value());
  EXPECT_EQ(m.Sections[2].Blocks, 4);
  EXPECT_FALSE(m.Sections[2].NoTruncate);
}

// Only the first fault is reported, and its place is "the manifest", "chip entry N" or "section
// N", counting from 1, so sections[1] is reported as section 2. Changing a single field means the
// expected fault is the only one present.
TEST(Manifest, EveryFaultOfFormNamesItsPlace) {
  struct Case {
    std::function<void(json&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {[](json& d) { d["schema"] = "lagunor-pack/manifest/2"; },
       "the manifest: \"schema\" must be \"lagunor-pack/manifest/1\""},
      {[](json& d) { d["verison"] = 1; }, "the manifest: \"verison\" is not a field"},
      {[](json& d) { d["format_version"] = 11; }, "the manifest: \"format_version\" must be from 1 to 10"},
      {[](json& d) { d.erase("product_id"); }, "the manifest: \"product_id\" is missing"},
      {[](json& d) { d["format_version"] = 7; },
       "the manifest: \"product_id\" is not written by format version 7 (a product ID line comes with format "
       "version 8)"},
      {[](json& d) {
         d["format_version"] = 9;
         d["type"] = "settings-backup";
       },
       "the manifest: \"type\" \"settings-backup\" needs format version 10"},
      {[](json& d) {
         // product_id is removed as well, because the format-7 case shows it is refused before
         // version 8, and this case expects the type fault.
         d["format_version"] = 3;
         d.erase("product_id");
         d["type"] = "overwrite-all";
       },
       "the manifest: \"type\" must be \"upgrade\": format version 3 has no type line"},
      {[](json& d) { d["type"] = "UPGRADE"; },
       "the manifest: \"type\" must be \"upgrade\", \"overwrite-all\" or \"settings-backup\""},
      {[](json& d) { d.erase("fill"); },
       "the manifest: \"fill\" is missing: the byte that pads the data to whole blocks, \"0xFF\" or \"0x00\""},
      {[](json& d) { d["fill"] = "0x7F"; }, "the manifest: \"fill\" must be \"0xFF\" or \"0x00\""},
      {[](json& d) { d["trusted_comment"] = "two\nlines"; }, "the manifest: \"trusted_comment\" must be one line"},
      {[](json& d) { d["chips"] = json::array(); },
       "the manifest: \"chips\" must list the instrument's chips: chip, blocks, datamap_start and datamap_blocks "
       "of each"},
      {[](json& d) { d["chips"].push_back(d["chips"][0]); }, "chip entry 2: \"chip\" is described twice"},
      {[](json& d) { d["chips"][0]["datamap_start"] = 255; },
       "chip entry 1: the datamap (datamap_start, datamap_blocks) runs past the chip's last block"},
      {[](json& d) { d["chips"][0]["blocks"] = 65537; }, "chip entry 1: \"blocks\" must be from 1 to 65536"},
      {[](json& d) { d["sections"] = json::object(); }, "the manifest: \"sections\" must be a list of the package's sections"},
      {[](json& d) { d["sections"][0] = "N"; }, "section 1: must be an object, not a text"},
      {[](json& d) { d["sections"][0]["kind"] = "w"; },
       "section 1: \"kind\" must be \"W\" (data), \"M\" (moved) or \"N\" (datamap values)"},
      {[](json& d) { d["sections"][1]["values"] = json::array({1, 2, 3, 4}); },
       "section 2: \"values\" is not a field of a \"W\" section"},
      {[](json& d) { d["sections"][2]["overwrite"] = true; },
       "section 3: \"overwrite\" is not a field of an \"M\" section"},
      {[](json& d) { d["sections"][1]["id"] = "1"; }, "section 2: \"id\" must be a whole number, not a text"},
      {[](json& d) { d["sections"][1]["version"] = 103.5; },
       "section 2: \"version\" must be a whole number, not a number with a fraction"},
      {[](json& d) { d["sections"][1]["id"] = 99; },
       "section 2: \"name\" is missing: section ID 99 has no name of its own"},
      {[](json& d) { d["sections"][1].erase("image"); },
       "section 2: \"image\" is missing: a \"W\" section takes its data from an image (only one of \"blocks\": 0 has "
       "none)"},
      {[](json& d) { d["sections"][1]["image"] = "code.elf"; },
       "section 2: \"image\" has no format: name it (\"format\": \"binary\", \"ihex\" or \"srec\") or end the file's "
       "name in .bin, .hex or .srec (.s19, .s28, .s37)"},
      {[](json& d) { d["sections"][1]["image"] = json{{"file", "code.hex"}, {"format", "elf"}}; },
       "section 2: \"image\" has the format \"elf\"; formats are \"binary\", \"ihex\" and \"srec\""},
      {[](json& d) { d["sections"][1]["image"] = json{{"file", "code.hex"}, {"address", "8000"}}; },
       "section 2, \"image\": \"address\" must be a file address from 0 to 0xFFFFFFFF (a whole number or a text "
       "such as \"0x8000\")"},
      {[](json& d) { d["sections"][1]["image"] = json{{"file", "code.hex"}, {"offset", 0}}; },
       "section 2, \"image\": \"offset\" is not a field of an image"},
      {[](json& d) { d["sections"][1]["overwrite"] = "TRUE"; },
       "section 2: \"overwrite\" must be true or false, not a text"},
      {[](json& d) { d["sections"][0]["values"] = json::array({1, 3, 1}); },
       "section 1: \"values\" must be a list of four whole numbers: the row's version, start, length and CRC"},
      {[](json& d) { d["sections"][0]["values"] = json::array({1, 3, 1, 65536}); },
       "section 1: \"values\" must be four whole numbers from 0 to 65535"},
      {[](json& d) { d["sections"][2].erase("no_truncate"); }, "section 3: \"no_truncate\" is missing"},
      {[](json& d) { d["sections"][2].erase("blocks"); }, "section 3: \"blocks\" is missing"},
  };
  // Base() is built again for each case so that no change carries over into the next. The folder
  // is empty because no message here includes a path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    json doc = Base();
    c.change(doc);
    const ManifestRead r = ParseManifest(doc.dump(), "");
    EXPECT_FALSE(r.Result);
    EXPECT_EQ(r.Result.Reason, c.reason);
  }
}

// The parser's byte 38, counting from 1, is the second comma. Invalid UTF-8 inside a string is
// refused as not JSON too; that case is checked only by its prefix, without fixing where the
// parser stops.
TEST(Manifest, TextThatIsNotJsonIsRefusedWithWhere) {
  const ManifestRead r = ParseManifest("{\"schema\": \"lagunor-pack/manifest/1\",, }", "");
  EXPECT_FALSE(r.Result);
  EXPECT_EQ(r.Result.Reason, "not JSON (at byte 38)");
  const ManifestRead bad_utf8 = ParseManifest("{\"schema\": \"\xff\"}", "");
  EXPECT_FALSE(bad_utf8.Result);
  EXPECT_EQ(bad_utf8.Result.Reason.rfind("not JSON", 0), 0u) << bad_utf8.Result.Reason;
}

}  // namespace
}  // namespace lagunor::pack
