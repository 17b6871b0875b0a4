#pragma once
// The data of a section from the maker's image files: a plain binary image,
// an Intel HEX file or a Motorola S-record file, as the maker's tools write
// them. Every file is untrusted input: records are checked whole (their
// checksums, lengths and address ranges), a byte given twice is refused, and
// nothing is placed outside the section.
//
// A section takes the bytes from file address `Base` on (Intel HEX and
// S-records; a binary image starts at its first byte) for `Blocks` blocks,
// or for as many blocks as the image reaches when the maker states none.
// Gaps and the rest of the last block are filled with the maker's fill byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/done.h"

namespace lagunor::pack {

inline constexpr std::int64_t kBlockBytes = 64;
// A section's largest length: the package's number of blocks is 0-65535.
inline constexpr std::int64_t kMaxBlocks = 65535;

enum class ImageFormat { kBinary, kIntelHex, kSRecord };

// The format a file name's extension implies: .bin; .hex, .ihx, .ihex;
// .srec, .s19, .s28, .s37, .mot. Nothing for any other.
std::optional<ImageFormat> FormatFromName(std::string_view file_name);
// The format a manifest names: "binary", "ihex", "srec".
std::optional<ImageFormat> FormatFromText(std::string_view text);
const char* FormatName(ImageFormat format);

struct ImageLayout {
  std::uint64_t Base = 0;               // the file address of the section's first byte
  std::optional<std::int64_t> Blocks;   // the section's length, when the maker states it
  std::uint8_t Fill = 0xFF;
};

struct SectionImage {
  Done Result;  // not done: why, with the line of a text file
  std::vector<std::uint8_t> Bytes;  // whole blocks, filled
  std::int64_t Blocks = 0;
  std::int64_t BytesGiven = 0;  // bytes the image itself gave (the rest is fill)
};

// The section's data from an image's bytes (the whole file).
SectionImage ReadImage(std::string_view content, ImageFormat format, const ImageLayout& layout);

}  // namespace lagunor::pack
