#!/usr/bin/env bash
# The Debian packages `make bench` needs besides those of the build and the
# tests: the programs bench/peers.sh times ours against.
set -euo pipefail

packages=(
  mariadb-server mariadb-plugin-connect  # MariaDB's CONNECT engine reads and writes .dbf files in place
  gdal-bin                # ogrinfo's SQLite dialect over a folder of .dbf files
  python3-dbf             # a script's update and scan of a .dbf
  pxlib-dev               # pxlib's scan of a Paradox table (through px_oracle)
  time                    # /usr/bin/time: the peak memory of our update
  pgdbf                   # bench/export_peers.sh: dBASE to a PostgreSQL script
)
exec bash "$(dirname "$0")/install-deps.sh" "${packages[@]}"
