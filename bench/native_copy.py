#!/usr/bin/python3
"""Copies the benchmark's dBASE tables into native SQLite tables, for the
limit they are measured against: the same SQL engine with no file format to
decode.

  native_copy.py FOLDER DATABASE

big (from big.dbf), orders and prices (both from orders.dbf; prices indexed
on id, as the inner table of a correlated subquery is looked up), bigitems
(from bigitems.txt when it is there, keyed on id).
"""
import os
import sqlite3
import struct
import sys


def records(path):
    with open(path, "rb") as f:
        head = f.read(32)
        count, header_length, record_length = struct.unpack("<IHH", head[4:12])
        fields = []
        while True:
            d = f.read(32)
            if d[0] == 0x0D:
                break
            fields.append((chr(d[11]), d[16], d[17]))
        f.seek(header_length)
        for _ in range(count):
            r = f.read(record_length)
            at, row = 1, []
            for kind, length, decimals in fields:
                text = r[at:at + length].decode("latin-1").strip()
                at += length
                if kind == "N":
                    row.append(float(text) if decimals else int(text))
                else:
                    row.append(text)
            yield row


def main():
    folder, database = sys.argv[1], sys.argv[2]
    if os.path.exists(database):
        os.remove(database)
    db = sqlite3.connect(database)
    db.execute("CREATE TABLE big (id INTEGER, name TEXT, city TEXT, n INTEGER, price REAL, born TEXT)")
    db.executemany("INSERT INTO big VALUES (?, ?, ?, ?, ?, ?)", records(os.path.join(folder, "big.dbf")))
    for t in ("orders", "prices"):
        db.execute("CREATE TABLE %s (id INTEGER, cust INTEGER, amount REAL)" % t)
        db.executemany("INSERT INTO %s VALUES (?, ?, ?)" % t, records(os.path.join(folder, "orders.dbf")))
    db.execute("CREATE INDEX prices_id ON prices (id)")
    items = os.path.join(folder, "bigitems.txt")
    if os.path.exists(items):
        db.execute("CREATE TABLE bigitems (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)")
        with open(items) as f:
            db.executemany("INSERT INTO bigitems VALUES (?, ?, ?)", (line.rstrip("\n").split("\t") for line in f))
    db.commit()


main()
