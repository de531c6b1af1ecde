#!/usr/bin/env python3
"""Finishes the MSI that wixl wrote: the file versions, and a summary
information that depends on the package alone.

wixl leaves the File table's Version and Language empty, so Windows Installer
would decide whether to replace an installed file by its hash and date: each
program's row gets the file version and language of its version resource,
read from the file itself.

wixl knows no rollback custom actions (Execute="rollback"): it writes them as
immediate ones, which would run while the script is made, not when it rolls
back. Each such action of the WiX source gets its type as a rollback action
of the script.

wixl writes the wall clock's time as the package's creation and last-saved
times, and a random package code, into the summary information stream, and
nothing else of the file changes between two builds of the same sources. This
rewrites those three values in place (same sizes, so no other byte moves):
both times become SOURCE_DATE_EPOCH, and the package code a name-based UUID
of the file's bytes with the three values blanked, so that every package of
other contents still gets a code of its own, as Windows Installer requires.

    msi_finish.py MSI EPOCH WXS FILE_KEY=PROGRAM...
"""
import hashlib
import struct
import subprocess
import sys
import uuid
import xml.etree.ElementTree as ElementTree

SUMMARY = "\x05SummaryInformation"
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64
END_OF_CHAIN = 0xFFFFFFFE
# Any fixed UUID: package codes are made in a name space of their own.
PACKAGE_CODES = uuid.UUID("6C2E0A47-93D1-4F0B-8E25-71B4C9D3A158")


class CompoundFile:
    """The few parts of a compound file (the MSI's container) needed to
    find one stream's bytes where they lie in the file."""

    def __init__(self, data):
        if data[:8] != bytes.fromhex("d0cf11e0a1b11ae1"):
            raise ValueError("not a compound file")
        self.data = data
        self.sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini_sector = 1 << struct.unpack_from("<H", data, 0x20)[0]
        self.cutoff = struct.unpack_from("<I", data, 0x38)[0]
        fat_sectors = list(struct.unpack_from("<109I", data, 0x4C))
        difat = struct.unpack_from("<I", data, 0x44)[0]
        while difat < END_OF_CHAIN:
            entries = struct.unpack_from("<%dI" % (self.sector // 4), data, self.offset(difat))
            fat_sectors += entries[:-1]
            difat = entries[-1]
        count = struct.unpack_from("<I", data, 0x2C)[0]
        self.fat = []
        for sector in fat_sectors[:count]:
            self.fat += struct.unpack_from("<%dI" % (self.sector // 4), data, self.offset(sector))
        self.entries = self.read_chain(struct.unpack_from("<I", data, 0x30)[0])
        root_start, _ = self.entry_stream(0)
        self.mini_stream = self.sector_offsets(root_start)
        self.mini_fat = self.read_chain(struct.unpack_from("<I", data, 0x3C)[0])

    def offset(self, sector):
        return (sector + 1) * self.sector

    def chain(self, start, table):
        while start < END_OF_CHAIN:
            yield start
            start = table[start]

    def sector_offsets(self, start):
        return [self.offset(sector) for sector in self.chain(start, self.fat)]

    def read_chain(self, start):
        return b"".join(self.data[o:o + self.sector] for o in self.sector_offsets(start))

    def entry_stream(self, index):
        entry = self.entries[index * 128:(index + 1) * 128]
        return struct.unpack_from("<I", entry, 116)[0], struct.unpack_from("<Q", entry, 120)[0]

    def find(self, name):
        for index in range(len(self.entries) // 128):
            entry = self.entries[index * 128:(index + 1) * 128]
            length = struct.unpack_from("<H", entry, 64)[0]
            if length and entry[:length - 2].decode("utf-16-le") == name:
                return index
        raise KeyError(name)

    def stream_offsets(self, name):
        """The file offset of each byte of the stream, in order."""
        start, size = self.entry_stream(self.find(name))
        if size < self.cutoff:
            mini_fat = struct.unpack("<%dI" % (len(self.mini_fat) // 4), self.mini_fat)
            offsets = []
            for mini in self.chain(start, mini_fat):
                where = mini * self.mini_sector
                base = self.mini_stream[where // self.sector] + where % self.sector
                offsets += range(base, base + self.mini_sector)
        else:
            offsets = [o + i for o in self.sector_offsets(start) for i in range(self.sector)]
        return offsets[:size]


def property_spans(stream):
    """(property id, type, start, length) of each value of the first section."""
    section = struct.unpack_from("<I", stream, 28 + 16)[0]
    count = struct.unpack_from("<I", stream, section + 4)[0]
    for i in range(count):
        pid, where = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        kind = struct.unpack_from("<I", stream, section + where)[0]
        if kind == VT_LPSTR:
            length = struct.unpack_from("<I", stream, section + where + 4)[0]
            yield pid, kind, section + where + 8, length
        elif kind == VT_FILETIME:
            yield pid, kind, section + where + 4, 8


def file_version(path):
    """The version resource's file version and language: ("6.0.0.0", "1033")."""
    data = open(path, "rb").read()
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    if fixed < 0:
        raise SystemExit("%s has no version resource" % path)
    most, least = struct.unpack_from("<II", data, fixed + 8)
    version = "%d.%d.%d.%d" % (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)
    translation = data.find("Translation\0".encode("utf-16-le"), fixed)
    if translation < 0:
        raise SystemExit("%s has no Translation in its version resource" % path)
    value = (translation + 24 + 3) & ~3
    return version, str(struct.unpack_from("<H", data, value)[0])


def set_file_versions(path, programs):
    queries = []
    for key, program in programs:
        version, language = file_version(program)
        queries += ["-q", "UPDATE `File` SET `Version` = '%s', `Language` = '%s' WHERE `File` = '%s'"
                    % (version, language, key)]
    subprocess.run(["msibuild", path] + queries, check=True)


IN_SCRIPT, ROLLBACK = 0x400, 0x100


def rollback_actions(path, wxs):
    names = [element.get("Id") for element in ElementTree.parse(wxs).iter()
             if element.tag.endswith("}CustomAction") and element.get("Execute") == "rollback"]
    if not names:
        return
    table = subprocess.run(["msiinfo", "export", path, "CustomAction"], capture_output=True, text=True,
                           check=True).stdout.splitlines()[3:]
    types = {row.split("\t")[0]: int(row.split("\t")[1]) for row in table}
    queries = []
    for name in names:
        if name not in types:
            raise SystemExit("%s: no custom action %s" % (path, name))
        queries += ["-q", "UPDATE `CustomAction` SET `Type` = %d WHERE `Action` = '%s'"
                    % (types[name] | IN_SCRIPT | ROLLBACK, name)]
    subprocess.run(["msibuild", path] + queries, check=True)


def fix_summary(path, epoch):
    data = bytearray(open(path, "rb").read())
    offsets = CompoundFile(bytes(data)).stream_offsets(SUMMARY)
    stream = bytearray(data[o] for o in offsets)
    spans = {pid: (kind, start, length) for pid, kind, start, length in property_spans(stream)}
    for pid, kind in ((PID_REVNUMBER, VT_LPSTR), (PID_CREATE_DTM, VT_FILETIME), (PID_LASTSAVE_DTM, VT_FILETIME)):
        if spans.get(pid, (None,))[0] != kind:
            raise SystemExit("%s: the summary information has no property %d of type %d" % (path, pid, kind))
    code_kind, code_start, code_length = spans[PID_REVNUMBER]
    if code_length != 39:
        raise SystemExit("%s: the package code is not a braced UUID" % path)

    def put(start, value):
        for i, byte in enumerate(value):
            stream[start + i] = byte
            data[offsets[start + i]] = byte

    filetime = struct.pack("<Q", (epoch + 11644473600) * 10000000)
    for pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM):
        put(spans[pid][1], filetime)
    put(code_start, b"{%s}\0" % (b"0" * 36))
    code = uuid.uuid5(PACKAGE_CODES, hashlib.sha256(data).hexdigest())
    put(code_start, ("{%s}" % str(code).upper()).encode() + b"\0")
    open(path, "wb").write(data)


def main():
    path, epoch, wxs = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    set_file_versions(path, [argument.split("=", 1) for argument in sys.argv[4:]])
    rollback_actions(path, wxs)
    fix_summary(path, epoch)


if __name__ == "__main__":
    main()
