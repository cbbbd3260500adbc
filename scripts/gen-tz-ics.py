#!/usr/bin/env python3
"""Writes the groupware's time-zone file "tz.ics" from the system's tzdata.

Every zone named in zone.tab (and UTC) becomes one VTIMEZONE whose STANDARD
and DAYLIGHT parts come from the rule in the footer of its compiled zone
file (the POSIX TZ string), i.e. the rule in force today. Usage:

    gen-tz-ics.py OUTPUT [ZONEINFO_DIR]
"""
import os
import re
import sys

WEEKDAYS = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"]


def footer(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"TZif"):
        return None
    lines = data.rstrip(b"\n").rsplit(b"\n", 1)
    if len(lines) != 2:
        return None
    return lines[1].decode("ascii", "replace")


# name: <...> or letters; offset: [+-]hh[:mm[:ss]]
NAME = r"(<[^>]+>|[A-Za-z]+)"
OFFS = r"([+-]?\d{1,2}(?::\d{2}){0,2})"
RULE = r"(M\d{1,2}\.\d\.\d(?:/[+-]?\d{1,3}(?::\d{2}){0,2})?)"
POSIX = re.compile("^" + NAME + OFFS + "(?:" + NAME + OFFS + "?," + RULE + "," + RULE + ")?$")


def seconds(text):
    sign = -1 if text.startswith("-") else 1
    parts = [int(p) for p in text.lstrip("+-").split(":")]
    while len(parts) < 3:
        parts.append(0)
    return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2])


def offset_text(secs):
    sign = "-" if secs < 0 else "+"
    secs = abs(secs)
    return "%s%02d%02d" % (sign, secs // 3600, (secs % 3600) // 60)


def zone_name(text):
    return text.strip("<>")


def part(kind, name, frm, to, rule):
    m = re.match(r"M(\d+)\.(\d)\.(\d)(?:/(.*))?$", rule)
    month, week, day = int(m.group(1)), int(m.group(2)), int(m.group(3))
    at = seconds(m.group(4)) if m.group(4) else 7200
    at = max(0, min(at, 86399))
    week = -1 if week == 5 else week
    # DTSTART: the first switch of 1970 by this rule, in local time before it.
    import datetime
    first = datetime.date(1970, month, 1)
    if week > 0:
        d = first + datetime.timedelta(days=(day - (first.isoweekday() % 7)) % 7 + 7 * (week - 1))
    else:
        nxt = datetime.date(1970 + month // 12, month % 12 + 1, 1)
        last = nxt - datetime.timedelta(days=1)
        d = last - datetime.timedelta(days=((last.isoweekday() % 7) - day) % 7)
    start = "%04d%02d%02dT%02d%02d%02d" % (d.year, d.month, d.day, at // 3600, (at % 3600) // 60, at % 60)
    return [
        "BEGIN:" + kind,
        "DTSTART:" + start,
        "RRULE:FREQ=YEARLY;BYMONTH=%d;BYDAY=%d%s" % (month, week, WEEKDAYS[day]),
        "TZOFFSETFROM:" + offset_text(frm),
        "TZOFFSETTO:" + offset_text(to),
        "TZNAME:" + name,
        "END:" + kind,
    ]


def vtimezone(tzid, tz):
    m = POSIX.match(tz)
    if not m:
        return None
    std_name, std_off = zone_name(m.group(1)), -seconds(m.group(2))
    lines = ["BEGIN:VTIMEZONE", "TZID:" + tzid]
    if m.group(3):
        dst_name = zone_name(m.group(3))
        dst_off = -seconds(m.group(4)) if m.group(4) else std_off + 3600
        lines += part("STANDARD", std_name, dst_off, std_off, m.group(6))
        lines += part("DAYLIGHT", dst_name, std_off, dst_off, m.group(5))
    else:
        lines += [
            "BEGIN:STANDARD",
            "DTSTART:19700101T000000",
            "TZOFFSETFROM:" + offset_text(std_off),
            "TZOFFSETTO:" + offset_text(std_off),
            "TZNAME:" + std_name,
            "END:STANDARD",
        ]
    lines.append("END:VTIMEZONE")
    return lines


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    out = sys.argv[1]
    base = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/zoneinfo"
    names = set()
    with open(os.path.join(base, "zone.tab"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cols = line.rstrip("\n").split("\t")
            if len(cols) >= 3:
                names.add(cols[2])
    names.add("UTC")
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Zandrel//tz.ics from tzdata//EN"]
    written = 0
    for name in sorted(names):
        path = os.path.join(base, name)
        if not os.path.isfile(path):
            continue
        tz = footer(path)
        block = vtimezone(name, tz) if tz else None
        if block is None:
            sys.stderr.write("gen-tz-ics: %s: rule %r not understood, left out\n" % (name, tz))
            continue
        lines += block
        written += 1
    lines.append("END:VCALENDAR")
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
    os.replace(tmp, out)
    if written == 0:
        sys.stderr.write("gen-tz-ics: no zone written\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
