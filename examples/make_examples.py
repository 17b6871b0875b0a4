#!/usr/bin/env python3
"""Writes the sample data of examples/: a three-chip Lagunor for lagunor-sim
(instrument.json), the image files of an upgrade release for it (release/,
from which lagunor-pack makes update.pkg with release/release.json) and an
initialization file naming that package (Lagunor_Update.ini).

The instrument (product 16, serial number 12345, code version 1.02.03):
  chip 1 (index 0): 256 blocks, no erase units, datamap at 248-249
    PSoC 1 Loader (19) v1 0-15 CRC 6445, PSoC 1 Code (1) v102 16-199,
    PSoC 1 Cal Table (5) 224-227, EEPROM (9) v28 232-235 (28-byte records at
    blocks 0 and 2 of the section), Ex Version Num (12), Serial Num (17)
  chip 2 (index 1): 65536 blocks in erase units (1 KiB, 8 KiB, 64 KiB),
    datamap at 16-17: PSoC 2 Loader (20) v1 0-15 CRC FD82, PSoC 2 Cal Table (6)
    32-35, User Cal Table (8) 48-49, Checklists (10) v2 128-639, PSoC 2 Code
    (2) v102 1024-2047
  chip 3 (index 2): 256 blocks, no erase units, datamap at 240-241
    PSoC 3 Loader (21) v1 0-15 CRC EE8A, PSoC 3 Code (3) v102 16-223,
    PSoC 3 Cal Table (7) 224-227

The package (format 10, TYPE=UPGRADE; release/release.json names its records
and images) takes the code to 1.03.00: new code on
all three chips and new checklists; a newer PSoC 2 loader (version 2, with
the known-good CRC 23F5 of that version) and its rewriter; the EEPROM record
grows from 28 to 40 bytes (the user's settings are carried over); the PSoC 3
calibration table moves from block 224 to 228; the serial-number entry
matches the instrument's. About 2000 blocks are written in all.

The images: Intel HEX for the code of chips 1 and 3 (at the chips' byte
addresses), S-records for the code of chip 2, binary images for the rest.

Run from anywhere: python3 examples/make_examples.py, then
build/bin/lagunor-pack examples/release/release.json
"""
import json
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
PRODUCT = 16
SERIAL = 12345
BLOCK = 64


def shift_in_crc(data, crc=0):
    """The system's CRC-16: polynomial 0x1021, register from 0, no augmentation."""
    for b in data:
        for bit in range(7, -1, -1):
            crc = (crc << 1) | ((b >> bit) & 1)
            if crc >= 0x10000:
                crc = (crc - 0x10000) ^ 0x1021
    return crc


def random_blocks(rng, count):
    return [bytes(rng.randrange(256) for _ in range(BLOCK)) for _ in range(count)]


def force_crc(blocks, target):
    """Sets the last two bytes of the last block so that the CRC over all
    blocks is `target`: reg(data || d) = reg(data || 0000) XOR d."""
    last = bytearray(blocks[-1])
    last[-2:] = b"\0\0"
    blocks = blocks[:-1] + [bytes(last)]
    d = shift_in_crc(b"".join(blocks)) ^ target
    last[-2] = d >> 8
    last[-1] = d & 0xFF
    blocks = blocks[:-1] + [bytes(last)]
    assert shift_in_crc(b"".join(blocks)) == target
    return blocks


def eeprom_blocks(rng, record_size, section_blocks, record_starts):
    """EEPROM section blocks: a record of `record_size` bytes (data, then the
    CRC over every byte but the first, high byte first) at each record start,
    the rest of every block 0x30."""
    out = []
    for b in range(section_blocks):
        if b in record_starts:
            data = bytes(rng.randrange(256) for _ in range(record_size - 2))
            crc = shift_in_crc(data[1:])
            rec = data + bytes([crc >> 8, crc & 0xFF])
            out.append(rec + b"\x30" * (BLOCK - len(rec)))
        else:
            out.append(b"\x30" * BLOCK)
    return out


def intel_hex(data, address):
    """Intel HEX as a maker's tools write it: 16 data bytes a record, an
    extended linear address record (04) wherever the upper 16 bits change,
    CR LF line ends, an end-of-file record."""
    out = []
    upper = None

    def record(kind, offset, payload):
        body = bytes([len(payload), offset >> 8, offset & 0xFF, kind]) + payload
        out.append(":" + (body + bytes([-sum(body) & 0xFF])).hex().upper())

    for at in range(0, len(data), 16):
        a = address + at
        if a >> 16 != upper:
            upper = a >> 16
            record(0x04, 0, bytes([upper >> 8, upper & 0xFF]))
        record(0x00, a & 0xFFFF, data[at:at + 16])
    record(0x01, 0, b"")
    return "\r\n".join(out) + "\r\n"


def s_records(data, address):
    """Motorola S-records with 24-bit addresses (S2), 32 data bytes a record,
    a header (S0) and a termination record (S8), LF line ends."""
    def record(kind, addr_bytes, addr, payload):
        body = bytes([addr_bytes + len(payload) + 1]) + addr.to_bytes(addr_bytes, "big") + payload
        return "S" + str(kind) + (body + bytes([~sum(body) & 0xFF])).hex().upper()

    out = [record(0, 2, 0, b"lagunor example")]
    out += [record(2, 3, address + at, data[at:at + 32]) for at in range(0, len(data), 32)]
    out.append(record(8, 3, 0, b""))
    return "\n".join(out) + "\n"


def hexs(blocks):
    return "".join(b.hex().upper() for b in blocks)


def main():
    rng = random.Random(2026)

    # --- the instrument -------------------------------------------------
    loader1 = force_crc(random_blocks(rng, 16), 0x6445)
    loader2 = force_crc(random_blocks(rng, 16), 0xFD82)
    loader3 = force_crc(random_blocks(rng, 16), 0xEE8A)
    eeprom_old = eeprom_blocks(rng, 28, 4, (0, 2))
    serial_n1 = PRODUCT * 16 + (SERIAL >> 16)
    serial_n2 = SERIAL & 0xFFFF

    instrument = {
        "seed": 7,
        "baud": 115200,
        "block_program_ms": 2,
        "restart_ms": 1000,
        "idle_text": "LAGUNOR IDLE {n}",
        "idle_interval_ms": 250,
        "wake_min_ms": 50,
        "wake_max_ms": 100,
        "chips": [
            {
                "takes_eot": True,
                "big": False,
                "datamap_start": 248,
                "datamap_blocks": 2,
                "flash": [
                    {"start": 0, "hex": hexs(loader1)},
                    {"start": 16, "count": 184, "random": 101},
                    {"start": 224, "count": 4, "random": 105},
                    {"start": 232, "hex": hexs(eeprom_old)},
                ],
                "datamap": [
                    {"id": 19, "version": 1, "start": 0, "length": 16, "crc": "auto"},
                    {"id": 1, "version": 102, "start": 16, "length": 184, "crc": "auto"},
                    {"id": 5, "version": 1, "start": 224, "length": 4, "crc": "auto"},
                    {"id": 9, "version": 28, "start": 232, "length": 4, "crc": "auto"},
                    {"id": 12, "version": 1, "start": 2, "length": 3, "crc": 0},
                    {"id": 17, "version": serial_n1, "start": serial_n2, "length": 0, "crc": 0},
                ],
            },
            {
                "takes_eot": True,
                "big": True,
                "erase_units": [
                    {"size_exp": 10, "count": 8},
                    {"size_exp": 13, "count": 7},
                    {"size_exp": 16, "count": 63},
                ],
                "datamap_start": 16,
                "datamap_blocks": 2,
                "flash": [
                    {"start": 0, "hex": hexs(loader2)},
                    {"start": 32, "count": 4, "random": 106},
                    {"start": 48, "count": 2, "random": 108},
                    {"start": 128, "count": 512, "random": 110},
                    {"start": 1024, "count": 1024, "random": 102},
                ],
                "datamap": [
                    {"id": 20, "version": 1, "start": 0, "length": 16, "crc": "auto"},
                    {"id": 6, "version": 1, "start": 32, "length": 4, "crc": "auto"},
                    {"id": 8, "version": 1, "start": 48, "length": 2, "crc": "auto"},
                    {"id": 10, "version": 2, "start": 128, "length": 512, "crc": "auto"},
                    {"id": 2, "version": 102, "start": 1024, "length": 1024, "crc": "auto"},
                ],
            },
            {
                "takes_eot": True,
                "big": False,
                "datamap_start": 240,
                "datamap_blocks": 2,
                "flash": [
                    {"start": 0, "hex": hexs(loader3)},
                    {"start": 16, "count": 208, "random": 103},
                    {"start": 224, "count": 4, "random": 107},
                ],
                "datamap": [
                    {"id": 21, "version": 1, "start": 0, "length": 16, "crc": "auto"},
                    {"id": 3, "version": 102, "start": 16, "length": 208, "crc": "auto"},
                    {"id": 7, "version": 1, "start": 224, "length": 4, "crc": "auto"},
                ],
            },
        ],
    }
    with open(os.path.join(HERE, "instrument.json"), "w") as f:
        json.dump(instrument, f, indent=2)
        f.write("\n")

    # --- the release: the maker's images of the package's data -----------
    # lagunor-pack makes update.pkg from them and release/release.json:
    #   build/bin/lagunor-pack examples/release/release.json
    release = os.path.join(HERE, "release")
    os.makedirs(release, exist_ok=True)

    def image(name, data):
        with open(os.path.join(release, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("ascii"))

    image("psoc1-code.hex", intel_hex(b"".join(random_blocks(rng, 184)), 16 * BLOCK))
    image("psoc2-loader.bin", b"".join(force_crc(random_blocks(rng, 16), 0x23F5)))
    image("psoc2-loader-rewriter.bin", b"".join(random_blocks(rng, 8)))
    image("checklists.bin", b"".join(random_blocks(rng, 512)))
    image("psoc2-code.s28", s_records(b"".join(random_blocks(rng, 1024)), 1024 * BLOCK))
    image("psoc3-code.hex", intel_hex(b"".join(random_blocks(rng, 208)), 16 * BLOCK))
    image("eeprom.bin", b"".join(eeprom_blocks(rng, 40, 4, (0, 2))))

    # --- the initialization file (run from the repository's top folder) --
    with open(os.path.join(HERE, "Lagunor_Update.ini"), "w", newline="") as f:
        f.write("1\r\n01.03.00\r\nupdate.pkg\r\nLagunor\r\n16\r\n")  # beside the ini


if __name__ == "__main__":
    main()
