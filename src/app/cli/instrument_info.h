#pragma once
// The text of `lagunor-update-cli --info`: every chip with its datamap and
// the identity values, as read from the instrument.
#include <string>

#include "instrument/chip_table.h"

namespace lagunor::cli {

// Major "." minor in two digits "." build in two digits, e.g. 1.02.03.
std::string FormatVersion(const VersionTriple& v);

// The value a row carries in place of blocks: the version of a version row
// (code, Vexa: "1.02.03") or the serial number of the serial-number row
// ("12345"); empty for every other row.
std::string RowValue(const DatamapEntry& e);

// True when a datamap read holds the Vexa version row (an instrument without
// a Vexa has none, and its Vexa version is no version at all).
bool HasVexaVersion(const InstrumentPicture& pic);

std::string DescribeInstrument(const InstrumentPicture& pic);

}  // namespace lagunor::cli
