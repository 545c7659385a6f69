#!/usr/bin/python3
"""The benchmark's work done through python3-dbf, the way a script would.

  dbf_peer.py FOLDER update | count CITY | lookup ID | like TEXT | join
"""
import os
import sys

import dbf


def table(folder, name, mode=dbf.READ_ONLY):
    t = dbf.Table(os.path.join(folder, name))
    t.open(mode)
    return t


def main():
    folder, work = sys.argv[1], sys.argv[2]
    if work == "update":
        t = table(folder, "big.dbf", dbf.READ_WRITE)
        for r in t:
            with r:
                r.n = r.n + 1
        t.close()
    elif work == "count":
        t = table(folder, "big.dbf")
        print(sum(1 for r in t if r.city.rstrip() == sys.argv[3]))
    elif work == "lookup":
        t = table(folder, "big.dbf")
        print([tuple(r) for r in t if r.id == int(sys.argv[3])])
    elif work == "like":
        t = table(folder, "big.dbf")
        print(sum(1 for r in t if sys.argv[3] in r.name))
    elif work == "join":
        region = {r.cust: r.region.rstrip() for r in table(folder, "customers.dbf")}
        totals = {}
        for r in table(folder, "orders.dbf"):
            key = region.get(r.cust)
            if key is not None:
                count, amount = totals.get(key, (0, 0.0))
                totals[key] = (count + 1, amount + r.amount)
        print(sorted(totals.items()))


main()
