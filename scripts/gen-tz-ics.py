#!/usr/bin/env python3
"""Writes the groupware's time-zone file "tz.ics" from the system's tzdata.

Every zone named in zone.tab (and UTC) becomes one VTIMEZONE holding the
zone's whole history, in the shape full-history publishers write: the two
yearly rules in force today first (when the zone keeps daylight-saving
time), then every earlier change of offset as a STANDARD or DAYLIGHT block
with its RDATE list (local mean time included), so that a time of any year
is reckoned by the rule in force then. The changes come from the compiled
zone files (TZif), those past the last one listed from the footer rule
through zoneinfo. Usage:

    gen-tz-ics.py OUTPUT [ZONEINFO_DIR]
"""
import calendar
import datetime as dt
import os
import struct
import sys
from zoneinfo import ZoneInfo

DAYS = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"]
EPOCH = dt.datetime(1970, 1, 1)


def footer(path):
    """The POSIX TZ rule at the end of a compiled zone file (None when none)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"TZif"):
        return None
    lines = data.rstrip(b"\n").rsplit(b"\n", 1)
    if len(lines) != 2:
        return None
    return lines[1].decode("ascii", "replace")


def read_tzif(path):
    """(transitions [(utc, utoff, isdst, abbr)], initial (utoff, isdst, abbr))."""
    data = open(path, "rb").read()
    def header(off):
        return struct.unpack(">4sc15x6l", data[off:off + 44])
    magic, ver, isutc, isstd, leap, timecnt, typecnt, charcnt = header(0)
    size1 = timecnt * 5 + typecnt * 6 + charcnt + leap * 8 + isstd + isutc
    off = 44 + size1
    magic, ver, isutc, isstd, leap, timecnt, typecnt, charcnt = header(off)
    off += 44
    times = struct.unpack(">%dq" % timecnt, data[off:off + 8 * timecnt]); off += 8 * timecnt
    idx = data[off:off + timecnt]; off += timecnt
    types = []
    for i in range(typecnt):
        types.append(struct.unpack(">lBB", data[off:off + 6])); off += 6
    chars = data[off:off + charcnt]
    def abbr(i):
        return chars[i:chars.index(b"\0", i)].decode()
    tr = [(t, types[k][0], types[k][1], abbr(types[k][2])) for t, k in zip(times, idx)]
    first = types[0]
    return tr, (first[0], first[1], abbr(first[2]))


def utc(sec):
    return EPOCH + dt.timedelta(seconds=sec)


def fmt_local(t):
    return t.strftime("%Y%m%dT%H%M%S")


def fmt_off(s):
    sign = "-" if s < 0 else "+"
    s = abs(s)
    if s % 60:
        return "%s%02d%02d%02d" % (sign, s // 3600, s // 60 % 60, s % 60)
    return "%s%02d%02d" % (sign, s // 3600, s // 60 % 60)


def zone_changes(name, base="/usr/share/zoneinfo"):
    """Changes of offset (utc, before, after, isdst, abbr), whole history up to 2037."""
    path = os.path.join(base, name)
    tr, (off0, dst0, ab0) = read_tzif(path)
    with open(path, "rb") as f:
        zi = ZoneInfo.from_file(f, key=name)
    out = []
    prev = off0
    for t, off, dst, ab in tr:
        if t >= int((dt.datetime(2038, 1, 1) - EPOCH).total_seconds()):
            break
        if off != prev:
            out.append((t, prev, off, dst, ab))
        prev = off
    # After the last listed change the footer rule holds: take the changes
    # zoneinfo gives up to 2037 by scanning (a footer without a daylight
    # rule gives none).
    tz = footer(path)
    if tz is not None and "," not in tz:
        return out, (off0, ab0)
    last = out[-1][0] if out else -2 ** 40
    start = max(last + 3600, int((dt.datetime(1970, 1, 1) - EPOCH).total_seconds()))
    end = int((dt.datetime(2038, 1, 1) - EPOCH).total_seconds())
    def offset(s):
        return int(utc(s).replace(tzinfo=dt.timezone.utc).astimezone(zi).utcoffset().total_seconds())
    def dstof(s):
        d = utc(s).replace(tzinfo=dt.timezone.utc).astimezone(zi)
        return (1 if d.dst() else 0), d.tzname()
    s, o = start, offset(start)
    step = 6 * 3600
    while s < end:
        n = min(s + step, end)
        on = offset(n)
        if on != o:
            lo, hi = s, n
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if offset(mid) == o:
                    lo = mid
                else:
                    hi = mid
            d, ab = dstof(hi)
            out.append((hi, o, on, d, ab))
            o = on
        s = n
    return out, (off0, ab0)


def rule_of(changes, dst_flag):
    """The yearly rule of the changes of one kind in the last years: (rrule,
    start-change index) or None."""
    picked = [c for c in changes if c[3] == dst_flag]
    if not picked or utc(picked[-1][0]).year < 2037:
        return None
    def key(c):
        wall = utc(c[0] + c[1])
        return (wall.month, wall.isoweekday() % 7, wall.time(), c[1], c[2])
    k = key(picked[-1])
    run = []
    years = set()
    def fits(cs):
        ds = [(utc(c[0] + c[1]).day, calendar.monthrange(utc(c[0] + c[1]).year, k[0])[1]) for c in cs]
        return all(d + 7 > n for d, n in ds) or max(d for d, _ in ds) - min(d for d, _ in ds) <= 6
    for c in reversed(picked):
        wall = utc(c[0] + c[1])
        if key(c) != k or wall.year in years or (years and min(years) - wall.year != 1) or not fits(run + [c]):
            break
        years.add(wall.year)
        run.append(c)
    if len(run) < 3:
        return None
    # consecutive years only
    ys = sorted(years)
    while len(ys) > 1 and ys[1] - ys[0] != 1:
        ys.pop(0)
    run = [c for c in run if utc(c[0] + c[1]).year >= ys[0]]
    run.reverse()
    days = [utc(c[0] + c[1]).day for c in run]
    month, wd = k[0], k[1]
    if all(d + 7 > calendar.monthrange(utc(c[0] + c[1]).year, month)[1] for d, c in zip(days, run)):
        byday = "BYDAY=-1" + DAYS[wd]
    else:
        s = max(days) - 6
        if s <= min(days) and s in (1, 8, 15, 22):
            byday = "BYDAY=%d%s" % ((s - 1) // 7 + 1, DAYS[wd])
        elif max(days) - min(days) <= 6:
            s = min(days) if min(days) in (1, 8, 15, 22) else max(days) - 6
            if s in (1, 8, 15, 22):
                byday = "BYDAY=%d%s" % ((s - 1) // 7 + 1, DAYS[wd])
            else:
                byday = "BYDAY=%s;BYMONTHDAY=%s" % (DAYS[wd], ",".join(str(x) for x in range(s, s + 7)))
        else:
            return None
    return "FREQ=YEARLY;BYMONTH=%d;%s" % (month, byday), run[0]


def block(kind, start_wall, frm, to, name, rrule=None, rdates=()):
    lines = ["BEGIN:" + kind, "DTSTART:" + start_wall, "TZOFFSETFROM:" + fmt_off(frm), "TZOFFSETTO:" + fmt_off(to),
             "TZNAME:" + name]
    if rrule:
        lines.append("RRULE:" + rrule)
    rd = list(rdates)
    while rd:
        lines.append("RDATE:" + ",".join(rd[:8]))
        rd = rd[8:]
    lines.append("END:" + kind)
    return lines


def full_vtimezone(name, base="/usr/share/zoneinfo"):
    """(VTIMEZONE lines of the whole history, changes, std rule, dst rule,
    (local mean offset, its name))."""
    changes, (lmt_off, lmt_name) = zone_changes(name, base)
    std = rule_of(changes, 0)
    dst = rule_of(changes, 1)
    current = []
    if std and dst:
        for (rr, c), kind in ((std, "STANDARD"), (dst, "DAYLIGHT")):
            current += block(kind, fmt_local(utc(c[0] + c[1])), c[1], c[2], c[4], rr)
    # Every change the two rules do not give stays in the history.
    ruled = set()
    if std and dst:
        ruled = {c[0] for c in changes if (c[3] == 0 and c[0] >= std[1][0]) or (c[3] == 1 and c[0] >= dst[1][0])}
    history = [c for c in changes if c[0] not in ruled]
    groups = {}
    order = []
    for c in history:
        k = (c[3], c[1], c[2], c[4])
        if k not in groups:
            groups[k] = []
            order.append(k)
        groups[k].append(fmt_local(utc(c[0] + c[1])))
    full = ["BEGIN:VTIMEZONE", "TZID:" + name, "X-LIC-LOCATION:" + name] + current
    for k in order:
        walls = groups[k]
        full += block("DAYLIGHT" if k[0] else "STANDARD", walls[0], k[1], k[2], k[3], None, walls[1:])
    if not changes:
        full += block("STANDARD", "18000101T000000", lmt_off, lmt_off, lmt_name)
    full.append("END:VTIMEZONE")
    return full, changes, std, dst, (lmt_off, lmt_name)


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
        try:
            block_lines = full_vtimezone(name, base)[0]
        except (OSError, ValueError, struct.error) as e:
            sys.stderr.write("gen-tz-ics: %s: %s, left out\n" % (name, e))
            continue
        lines += block_lines
        written += 1
    lines.append("END:VCALENDAR")
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
    os.replace(tmp, out)
    if written == 0:
        sys.stderr.write("gen-tz-ics: no zone written\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
