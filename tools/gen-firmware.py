#!/usr/bin/env python3
"""Makes the six built-in firmware images of src/embed/firmware.

The program reads nothing from an image but its marker, so these images are stand-ins with the
shape of the real ones: Intel HEX text with CR LF line ends, data records of exactly 16 bytes,
the data split into sections that each begin with an extended linear address record, an
optional start linear address record, and the end-of-file record. The data bytes are a
deterministic pseudo-random stream (seeded by the file name) holding, in this order, a few decoy
"KELVA_" texts that must not be taken for the marker, and the marker itself:
"KELVA_" + model + "_" + version + a zero byte.

Each file has an exact size. The generator picks the number of sections, whether a start
address record is present and whether the end-of-file record ends with CR LF, so that
45 * data records + 17 * sections + 21 * start record + end record = size.

Usage: tools/gen-firmware.py [output folder]   (default: src/embed/firmware beside this script)
Running it again gives the same bytes.
"""
import hashlib
import os
import re
import sys

IMAGES = [
    # file name, model name in the marker, version, size in bytes
    ("Zuro_Frmw_1.10.16.hex", "Zuro", "1.10.16", 79808),
    ("Zuro_Frmw_1.8.0.hex", "Zuro", "1.8.0", 61988),
    ("Wrenx_Frmw_1.10.16.hex", "Wrenx", "1.10.16", 134896),
    ("Wrenx_Frmw_1.7.5.hex", "Wrenx", "1.7.5", 120998),
    ("Tovi_Frmw_1.10.16.hex", "Tovi", "1.10.16", 136656),
    ("Tovi_Frmw_1.8.3.hex", "Tovi", "1.8.3", 125172),
]

DATA_LINE = 45  # ":10AAAA00" + 32 hex digits + checksum + CR LF
ELA_LINE = 17   # ":02000004HHHHCC" + CR LF
SLA_LINE = 21   # ":04000005HHHHHHHHCC" + CR LF
EOF_RECORD = ":00000001FF"

# Earlier "KELVA_" occurrences that do not form a marker: before the next newline byte there is
# no "_" followed by a zero byte.
DECOYS = [
    b"KELVA_\n",
    b"KELVA_BOOTLOADER\r\n",
    b"KELVA_Wrenx_9.9.9\n\x00",      # a tempting one: the newline comes before the zero byte
    b"KELVA_SELFTEST\x00\x00\x00\n",  # zero bytes, but no "_" after the prefix
]


def layout(size):
    """(sections, start record?, end record with CR LF?, data records) with the fewest records
    beside the data records."""
    best = None
    for sections in range(1, 64):
        for start in (0, 1):
            for crlf in (1, 0):
                rest = size - sections * ELA_LINE - start * SLA_LINE - len(EOF_RECORD) - 2 * crlf
                if rest > 0 and rest % DATA_LINE == 0:
                    cand = (sections + start, -crlf, sections, start, crlf, rest // DATA_LINE)
                    if best is None or cand < best:
                        best = cand
    if best is None:
        raise SystemExit(f"no layout for {size} bytes")
    return best[2:]


def stream(seed, n):
    out = bytearray()
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"{seed}:{counter}".encode()).digest()
        counter += 1
    return bytes(out[:n])


def record(address, rtype, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def image_data(name, model, version, length):
    data = bytearray(stream(name, length))
    marker = f"KELVA_{model}_{version}".encode() + b"\x00"
    # Decoys spread over the first half, the marker later on.
    spots = [length * (i + 1) // (2 * (len(DECOYS) + 1)) for i in range(len(DECOYS))]
    for spot, decoy in zip(spots, DECOYS):
        data[spot:spot + len(decoy)] = decoy
    at = length * 5 // 8
    data[at:at + len(marker)] = marker
    return bytes(data), spots, at


def check(data, model, version, spots, at):
    # Independent of the product's reader: the marker rule as a regular expression.
    found = [m.start() for m in re.finditer(rb"KELVA_", data)]
    assert found == spots + [at], (found, spots, at)
    m = re.search(rb"KELVA_(.)*_(.)*\x00", data)
    assert m and m.start() == at, "the marker is not the leftmost match"
    pieces = m.group(0).split(b"\x00")[0].split(b"_")
    assert pieces[1].decode() == model and pieces[2].decode() == version, pieces


def make(name, model, version, size):
    sections, start, crlf, records = layout(size)
    data, spots, at = image_data(name, model, version, records * 16)
    check(data, model, version, spots, at)
    lines = []
    per = -(-records // sections)
    for s in range(sections):
        chunk = data[s * per * 16:(s + 1) * per * 16]
        upper = 0x0800 + s
        lines.append(record(0, 0x04, upper.to_bytes(2, "big")))
        for off in range(0, len(chunk), 16):
            lines.append(record(off, 0x00, chunk[off:off + 16]))
    if start:
        lines.append(record(0, 0x05, (0x08000000 + 0x1C1).to_bytes(4, "big")))
    text = "".join(line + "\r\n" for line in lines) + EOF_RECORD + ("\r\n" if crlf else "")
    out = text.encode("ascii")
    assert len(out) == size, (name, len(out), size)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src", "embed", "firmware")
    os.makedirs(folder, exist_ok=True)
    for name, model, version, size in IMAGES:
        out = make(name, model, version, size)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(out)
        print(f"{name}: {len(out)} bytes")


if __name__ == "__main__":
    main()
