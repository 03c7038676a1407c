#!/usr/bin/env bash
# Creates the example tables from the CSV files beside this script, with the
# table tool: users.dbf (the user control database, tag USERID) and scores.dbf
# (a table clients reach with the database commands, tag PLAYER).
# Usage: make-tables.sh PATH-TO-kest-dbf   (existing tables are kept)
set -euo pipefail
dbf=${1:?usage: make-tables.sh PATH-TO-kest-dbf}
cd "$(dirname "$0")"
if [ ! -f users.dbf ]; then
  "$dbf" create users.dbf USERID:C:16 PASSWORD:C:16 LEVEL:N:3
  "$dbf" tag add users.dbf USERID USERID unique
  "$dbf" import users.dbf users.csv
fi
if [ ! -f scores.dbf ]; then
  "$dbf" create scores.dbf PLAYER:C:16 SCORE:N:8 PLAYED:D:8 ACTIVE:L:1 NOTE:C:30
  "$dbf" tag add scores.dbf PLAYER "UPPER(PLAYER)"
  "$dbf" import scores.dbf scores.csv
fi
