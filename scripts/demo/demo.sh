#!/usr/bin/env bash
# The demo: Kestrova end to end on the embedded SQLite groupware store.
#   scripts/demo/demo.sh [BUILD_DIR]      (default: build)
# Makes a fresh server root in BUILD_DIR/demo-root with zandrel-mkroot (two
# domains, three accounts, the groupware super-user), installs kestrova in
# its bin/ and api.so in its api/ (where kestrova looks: ../api/api.so), makes
# a small Roundcube SQLite database from roundcube.sql, migrates every account
# ("*") and shows the contacts that are now in the groupware store.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
root="$build/demo-root"

rm -rf "$root"
"$build/zandrel-mkroot" "$root" --superuser gwadmin demo-gw-pass \
  --domain example.com --domain example.org \
  --user alice@example.com alice-pw --user bob@example.com bob-pw --user carol@example.org carol-pw
mkdir -p "$root/bin" "$root/api"
cp "$build/kestrova" "$root/bin/"
cp "$build/api/api.so" "$root/api/"

python3 - "$here/roundcube.sql" "$root/roundcube.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[2])
db.executescript(open(sys.argv[1], encoding="utf-8").read())
db.commit()
PY
# Line 1: the Roundcube database; line 3: leave Roundcube's deleted contacts out.
printf '%s\n\n%s\n' "$root/roundcube.db;roundcube;;;;3" "AND del=0" > "$root/bin/kestrova.ini"

echo "\$ $root/bin/kestrova '*'"
"$root/bin/kestrova" '*'

echo
echo "Contacts in the groupware store ($root/calendar/groupware.db):"
python3 - "$root/calendar/groupware.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute(
    "SELECT o.OWN_Email, f.FDR_ID, c.ItmClassifyAs, l.LctEmail1 FROM ContactItem c "
    "JOIN Owners o ON o.OWN_ID = c.ITMOWN_ID "
    "LEFT JOIN Folders f ON f.FDRGRP_ID = c.ITMGRP_ID AND f.FDR_ID = c.ItmFolder "
    "LEFT JOIN ContactLocation l ON l.LCTITM_ID = c.ITM_ID "
    "ORDER BY o.OWN_Email, c.ItmClassifyAs").fetchall()
print(f"  {'account':<20} {'folder':<10} {'contact':<16} e-mail")
for owner, folder, name, mail in rows:
    print(f"  {owner:<20} {folder or '':<10} {name:<16} {mail or ''}")
print(f"  {len(rows)} contact(s)")
PY
