// Serial number protection: an update never gives an instrument another
// serial number, nor another product number.
#include "engine/section.h"

namespace lagunor::engine {

Outcome CheckSerialNumber(Pass& pass, const SectionRecord& s) {
  // Number 1 packs the product number and serial bits 16..19, number 2 the
  // low 16 bits.
  const std::int64_t serial = (s.Numbers[0] % 16) * 65536 + s.Numbers[1];
  if (serial != pass.Pic.SerialNumber) return Outcome::Cancel(msg::kSerialChange);
  const std::int64_t product = s.Numbers[0] / 16;
  if (product != pass.Settings.ProductID) {
    // The program would refuse the instrument from its next connection on.
    return Outcome::Cancel("Uploading this file would change the product ID of this instrument from " +
                           std::to_string(pass.Settings.ProductID) + " to " + std::to_string(product) + "!");
  }
  pass.Pic.FoundProductID = static_cast<std::int32_t>(product);
  return Outcome::Ok();
}

}  // namespace lagunor::engine
