#!/usr/bin/python3
"""Writes mvtpptal.dbf, the dBASE copy of the budget movements of the sample
school database, with python3-dbf (Debian's package).

    /usr/bin/python3 make_mvtpptal_dbf.py FOLDER

dBASE field names hold at most 10 characters: tipoMvtPptal is tipoMvtPpt.
"""
import os
import sys

import dbf


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(folder, "mvtpptal.dbf")
    if os.path.exists(path):
        os.remove(path)
    table = dbf.Table(
        path,
        "imvtPptal N(10,0); tipoMvtPpt C(2); icuenta N(10,0); tipocuenta C(2); ingreso N(14,2); egreso N(14,2)",
        dbf_type="db3",
        codepage="cp1252",
    )
    table.open(dbf.READ_WRITE)
    accounts = [(110505, "AC"), (111005, "AC"), (410505, "IN"), (510506, "GA"), (519530, "GA")]
    for i in range(1, 26):
        account, kind = accounts[i % len(accounts)]
        income = round((i * 137) % 900 * 1000.0 + 500.0, 2) if kind in ("AC", "IN") else 0.0
        expense = round((i * 211) % 700 * 1000.0 + 250.0, 2) if kind == "GA" else 0.0
        table.append((i, "IN" if income else "EG", account, kind, income, expense))
    table.close()
    print("mvtpptal.dbf: 25 rows")


if __name__ == "__main__":
    main()
