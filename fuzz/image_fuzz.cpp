// libFuzzer target for lagunor-pack's image readers (binary, Intel HEX,
// S-records): arbitrary files against arbitrary section layouts.
//
// Input: byte 0 picks the format (its value mod 3) and the layout (bit 2:
// the section's length is stated, byte 1 blocks; bit 3: fill 0x00, else
// 0xFF; bit 4: bytes 2-5 are the section's base address, big-endian, else
// 0); the file's bytes follow from byte 6.
//
// Besides crashes, hangs and sanitizer reports it checks that
// - a section that is read is whole blocks, of the stated length when one
//   is stated, at most 65535 blocks, and holds no more given bytes than it
//   has;
// - a refusal has a reason and no data;
// - a binary image is the section's first bytes, the rest filled;
// - reading is a function of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/pack/images.h"

namespace {

using namespace lagunor::pack;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const ImageFormat format = static_cast<ImageFormat>(data[0] % 3);
  ImageLayout layout;
  if (data[0] & 4) layout.Blocks = data[1];
  layout.Fill = (data[0] & 8) ? 0x00 : 0xFF;
  if (data[0] & 16) {
    layout.Base = (std::uint64_t{data[2]} << 24) | (std::uint64_t{data[3]} << 16) | (std::uint64_t{data[4]} << 8) |
                  std::uint64_t{data[5]};
  }
  const std::string_view content(reinterpret_cast<const char*>(data + 6), size - 6);

  const SectionImage got = ReadImage(content, format, layout);
  if (!got.Result) {
    Check(!got.Result.Reason.empty());
    Check(got.Bytes.empty());
  } else {
    Check(got.Blocks >= 0 && got.Blocks <= kMaxBlocks);
    Check(got.Bytes.size() == static_cast<std::size_t>(got.Blocks * kBlockBytes));
    Check(got.BytesGiven >= 0 && static_cast<std::size_t>(got.BytesGiven) <= got.Bytes.size());
    if (layout.Blocks) Check(got.Blocks == *layout.Blocks);
    if (!layout.Blocks) Check(got.BytesGiven > 0);
    if (format == ImageFormat::kBinary) {
      Check(static_cast<std::size_t>(got.BytesGiven) == content.size());
      for (std::size_t i = 0; i < got.Bytes.size(); ++i)
        Check(got.Bytes[i] == (i < content.size() ? static_cast<std::uint8_t>(content[i]) : layout.Fill));
    }
  }
  const SectionImage again = ReadImage(content, format, layout);
  Check(again.Result.Ok == got.Result.Ok && again.Result.Reason == got.Result.Reason && again.Bytes == got.Bytes);
  return 0;
}
