// Serial number protection: an update never gives an instrument another
// serial number.
#include "engine/section.h"

namespace lagunor::engine {

Outcome CheckSerialNumber(Pass& pass, const SectionRecord& s) {
  // Number 1 packs the product number and serial bits 16..19, number 2 the
  // low 16 bits.
  const std::int64_t serial = (s.Numbers[0] % 16) * 65536 + s.Numbers[1];
  if (serial != pass.pic.SerialNumber) return Outcome::Cancel(msg::kSerialChange);
  pass.pic.FoundProductID = static_cast<std::int32_t>(s.Numbers[0] / 16);
  return Outcome::Ok();
}

}  // namespace lagunor::engine
