#!/usr/bin/python3
"""Writes the tables the peer benchmark works on, as plain dBASE III files.

  make_tables.py FOLDER ROWS

big.dbf      ROWS rows: ID N(10), NAME C(20), CITY C(12), N N(10), PRICE N(12,2), BORN D
orders.dbf   100,000 rows: ID N(10), CUST N(6), AMOUNT N(10,2)
customers.dbf  1,000 rows: CUST N(6), REGION C(10)
items.txt    100,000 rows for a keyed Paradox table, tab-separated, sorted by key
bigitems.txt ROWS rows, at most 1,000,000, for another, the same way (a
             Paradox file of pxlib's 2 KiB blocks holds about 7 million;
             bench/update_memory.sh measures bigger Paradox tables)

Written byte by byte (header layout: dBASE III PLUS file structure, 32-byte
header, 32-byte field descriptors, 0x0D terminator, 0x1A after the last
record), so that a million rows take seconds rather than minutes.
"""
import os
import struct
import sys

CITIES = [b"Lima", b"Quito", b"Bogota", b"Caracas", b"La Paz", b"Santiago", b"Asuncion", b"Montevideo"]
REGIONS = [b"North", b"South", b"East", b"West", b"Centre"]


def header(fields, rows):
    record_length = 1 + sum(length for _, _, length, _ in fields)
    header_length = 32 + 32 * len(fields) + 1
    out = bytearray(struct.pack("<BBBBIHH", 0x03, 126, 12, 15, rows, header_length, record_length))
    out += bytes(17) + b"\x03" + bytes(2)  # language driver 0x03: windows-1252
    for name, kind, length, decimals in fields:
        out += name.encode().ljust(11, b"\0") + kind.encode() + bytes(4) + bytes([length, decimals]) + bytes(14)
    return bytes(out + b"\x0d")


def write(path, fields, rows, record):
    with open(path, "wb") as f:
        f.write(header(fields, rows))
        chunk = []
        for i in range(rows):
            chunk.append(record(i))
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk) + b"\x1a")


def num(v, width, decimals=0):
    text = ("%.*f" % (decimals, v)) if decimals else str(v)
    return text.encode().rjust(width)


def main():
    folder, rows = sys.argv[1], int(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    write(os.path.join(folder, "big.dbf"),
          [("ID", "N", 10, 0), ("NAME", "C", 20, 0), ("CITY", "C", 12, 0), ("N", "N", 10, 0),
           ("PRICE", "N", 12, 2), ("BORN", "D", 8, 0)],
          rows,
          lambda i: b" " + num(i + 1, 10) + (b"name%07d" % (i * 7919 % 10000000)).ljust(20)
          + CITIES[i % len(CITIES)].ljust(12) + num(i % 1000, 10) + num((i % 100000) / 100, 12, 2)
          + b"19%02d%02d%02d" % (50 + i % 50, 1 + i % 12, 1 + i % 28))
    write(os.path.join(folder, "orders.dbf"),
          [("ID", "N", 10, 0), ("CUST", "N", 6, 0), ("AMOUNT", "N", 10, 2)],
          100000,
          lambda i: b" " + num(i + 1, 10) + num(1 + i * 31 % 1000, 6) + num((i % 5000) / 10, 10, 2))
    write(os.path.join(folder, "customers.dbf"),
          [("CUST", "N", 6, 0), ("REGION", "C", 10, 0)],
          1000,
          lambda i: b" " + num(i + 1, 6) + REGIONS[i % len(REGIONS)].ljust(10))
    for name, count in (("items.txt", 100000), ("bigitems.txt", min(rows, 1000000))):
        with open(os.path.join(folder, name), "w") as f:
            for i in range(count):
                f.write("%d\titem%06d\t%d\n" % (i + 1, i * 7 % 100000, i % 50))


main()
