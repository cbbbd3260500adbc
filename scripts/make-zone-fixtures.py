#!/usr/bin/python3
"""Writes the time-zone fixtures of the versit tests (run once, output committed).

For each zone of ZONES, from the system's compiled tzdata (TZif) and checked
against Python's zoneinfo:
  <name>.full.ics     a VTIMEZONE with the zone's whole history, in the shape
                      full-history publishers write: the rules in force today
                      first (yearly RRULEs), then every earlier change as
                      RDATE lists, local mean time included;
  <name>.compact.ics  a VTIMEZONE of today's rules only, DTSTART 1601 (the
                      shape of Outlook and Google);
and one line per zone in zones.txt:
  Z <tzid> <first year the compact form is right>
followed by one line per change from 1970 to 2037:
  <utc seconds of the change> o-3 .. o+3
the zone's offset (seconds, zoneinfo) at every hour from three hours before
the change to three hours after it; an entry "o/f" means that the wall-clock
time of that hour reads back, by zoneinfo's first-of-two (fold=0) rule, with
offset f.

Usage: make-zone-fixtures.py OUTPUT_DIR
"""
import datetime as dt
import importlib.util
import os
import sys
from zoneinfo import ZoneInfo

# The zone history is read as the server's zone table (gen-tz-ics.py) reads it.
_found = importlib.util.spec_from_file_location("tzics", os.path.join(os.path.dirname(__file__), "gen-tz-ics.py"))
tzics = importlib.util.module_from_spec(_found)
_found.loader.exec_module(tzics)
utc, fmt_local, block = tzics.utc, tzics.fmt_local, tzics.block

ZONES = [
    "America/New_York", "Europe/London", "Asia/Tokyo", "Europe/Moscow", "Asia/Kathmandu",
    "Africa/Casablanca", "America/Santiago", "Australia/Sydney", "Asia/Tehran", "America/St_Johns",
    "Asia/Kolkata", "Europe/Berlin", "America/Sao_Paulo", "Pacific/Auckland", "Australia/Lord_Howe",
    "Pacific/Chatham", "America/Havana", "Pacific/Apia",
]
EPOCH = tzics.EPOCH


def vtimezones(name):
    full, changes, std, dst, (lmt_off, lmt_name) = tzics.full_vtimezone(name)
    # Compact: today's rules from 1601, or the last offset.
    compact = ["BEGIN:VTIMEZONE", "TZID:" + name]
    if std and dst:
        for (rr, c), kind in ((std, "STANDARD"), (dst, "DAYLIGHT")):
            wall = utc(c[0] + c[1])
            compact += block(kind, "1601" + fmt_local(wall)[4:], c[1], c[2], c[4], rr)
        compact_from = max(utc(std[1][0]).year, utc(dst[1][0]).year) + 1
    else:
        last = changes[-1] if changes else (0, lmt_off, lmt_off, 0, lmt_name)
        compact += block("STANDARD", "16010101T000000", last[2], last[2], last[4])
        compact_from = max(utc(last[0]).year + 1, 1970) if changes else 1970
    compact.append("END:VTIMEZONE")
    return full, compact, compact_from, changes


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = []
    for name in ZONES:
        full, compact, compact_from, changes = vtimezones(name)
        base = name.replace("/", "_")
        for suffix, text in (("full", full), ("compact", compact)):
            with open(os.path.join(out, "%s.%s.ics" % (base, suffix)), "w", newline="") as f:
                f.write("\r\n".join(text) + "\r\n")
        zi = ZoneInfo(name)
        lines.append("Z %s %d" % (name, compact_from))
        lo = (dt.datetime(1970, 1, 1) - EPOCH).total_seconds()
        hi = (dt.datetime(2038, 1, 1) - EPOCH).total_seconds()
        samples = [c[0] for c in changes if lo <= c[0] < hi]
        if not samples:
            samples = [int((dt.datetime(y, m, 1) - EPOCH).total_seconds()) for y in (1970, 2000, 2037) for m in (1, 7)]
        for t in samples:
            row = [str(t)]
            for k in range(-3, 4):
                u = t + 3600 * k
                o = int(utc(u).replace(tzinfo=dt.timezone.utc).astimezone(zi).utcoffset().total_seconds())
                local = utc(u + o)
                f = int(local.replace(tzinfo=zi, fold=0).utcoffset().total_seconds())
                row.append(str(o) if f == o else "%d/%d" % (o, f))
            lines.append(" ".join(row))
    with open(os.path.join(out, "zones.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
