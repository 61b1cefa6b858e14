#!/usr/bin/env python3
"""Points a linked x86-64 PE image's load-config directory at its `_load_config_used` structure
and sets the structure's DependentLoadFlags.

GNU ld does not fill the load-config directory from that symbol, so without this step Windows
never sees the flags and looks for the program's static imports in the program's own folder
first. Run it on the linked image before the symbols are stripped; it rewrites the image's
checksum. Exits non-zero (and the build fails) when the image has no such symbol, when the
structure is too small to carry the flags, or when the directory already points elsewhere.

Usage: set_load_config.py <image> <dependent-load-flags>   (e.g. 0x800)
"""
import struct
import sys

SYMBOL = b"_load_config_used"
LOAD_CONFIG_INDEX = 10
# IMAGE_LOAD_CONFIG_DIRECTORY64: the flags word follows CSDVersion.
FLAGS_OFFSET = 78
FLAGS_END = FLAGS_OFFSET + 2


def fail(message):
    sys.stderr.write(f"set_load_config: {message}\n")
    sys.exit(1)


def checksum(image, field_offset):
    """The PE image checksum: 16-bit one's-complement sum of the file (its checksum field taken
    as zero) plus the file's length."""
    data = bytearray(image)
    data[field_offset:field_offset + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = sum(struct.unpack(f"<{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main(argv):
    if len(argv) != 3:
        fail("usage: set_load_config.py <image> <dependent-load-flags>")
    path, flags = argv[1], int(argv[2], 0)
    if not 0 < flags <= 0xFFFF:
        fail(f"flags {argv[2]} do not fit the 16-bit word")
    with open(path, "rb") as f:
        image = bytearray(f.read())

    if image[:2] != b"MZ":
        fail(f"{path}: not a PE image")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        fail(f"{path}: no PE signature")
    machine, sections, _, symbols_at, symbol_count, optional_size, _ = struct.unpack_from("<HHIIIHH", image, pe + 4)
    optional = pe + 24
    if machine != 0x8664 or struct.unpack_from("<H", image, optional)[0] != 0x20B:
        fail(f"{path}: not an x86-64 (PE32+) image")
    directory_count = struct.unpack_from("<I", image, optional + 108)[0]
    if directory_count <= LOAD_CONFIG_INDEX:
        fail(f"{path}: the optional header has no load-config directory slot")
    directory = optional + 112 + 8 * LOAD_CONFIG_INDEX
    checksum_field = optional + 64

    section_table = optional + optional_size
    section_list = []
    for i in range(sections):
        at = section_table + 40 * i
        virtual_size, virtual_address, raw_size, raw_at = struct.unpack_from("<IIII", image, at + 8)
        section_list.append((virtual_address, raw_size, raw_at))

    if symbols_at == 0 or symbol_count == 0:
        fail(f"{path}: no symbol table (run before stripping)")
    strings_at = symbols_at + 18 * symbol_count
    found = None
    index = 0
    while index < symbol_count:
        at = symbols_at + 18 * index
        raw_name = image[at:at + 8]
        value, section_number, _, storage_class, aux = struct.unpack_from("<IhHBB", image, at + 8)
        if raw_name[:4] == b"\0\0\0\0":
            offset = struct.unpack_from("<I", raw_name, 4)[0]
            end = image.index(b"\0", strings_at + offset)
            name = bytes(image[strings_at + offset:end])
        else:
            name = bytes(raw_name).rstrip(b"\0")
        if name == SYMBOL and storage_class == 2 and section_number > 0:
            found = (section_number, value)
            break
        index += 1 + aux
    if not found:
        fail(f"{path}: no {SYMBOL.decode()} symbol (the image must link a load-config structure)")

    section_number, value = found
    if section_number > len(section_list):
        fail(f"{path}: {SYMBOL.decode()} names section {section_number} of {len(section_list)}")
    virtual_address, raw_size, raw_at = section_list[section_number - 1]
    if value + FLAGS_END > raw_size:
        fail(f"{path}: {SYMBOL.decode()} lies outside its section's file data")
    structure = raw_at + value
    rva = virtual_address + value
    size = struct.unpack_from("<I", image, structure)[0]
    if size < FLAGS_END or value + size > raw_size:
        fail(f"{path}: {SYMBOL.decode()} declares size {size}, which does not cover DependentLoadFlags")

    old_rva, old_size = struct.unpack_from("<II", image, directory)
    if old_rva not in (0, rva):
        fail(f"{path}: the load-config directory already points at RVA {old_rva:#x}, not at {SYMBOL.decode()}")
    struct.pack_into("<II", image, directory, rva, size)
    struct.pack_into("<H", image, structure + FLAGS_OFFSET, flags)
    struct.pack_into("<I", image, checksum_field, checksum(image, checksum_field))

    with open(path, "r+b") as f:
        f.write(image)


if __name__ == "__main__":
    main(sys.argv)
