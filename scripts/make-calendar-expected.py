#!/usr/bin/python3
"""Writes the expected readings of the groupware's calendar corpus (run once,
output committed; needs Debian's python3-icalendar, python3-dateutil and
python3-tzlocal).

For every CORPUS/*.ics, python3-icalendar reads the text (every VCALENDAR of
a stream) and this script writes CORPUS/<name>.expected: one line per value
of every component property, sorted,

    <UID>|<RECURRENCE-ID>|<NAME>|<value>

in the normal form the groupware test builds from what the groupware gives
back: date-times as instants (I:<unix seconds>; zones by their TZID through
zoneinfo, Windows names through the CLDR mapping), floating ones F:<text>,
dates D:<yyyymmdd>; lists split into one line per value; rules as sorted
parts; texts unescaped; parameters (but VALUE and TZID) sorted after a "|";
an alarm as one line of its sorted properties. A DURATION becomes the DTEND
(or DUE) it gives.

And CORPUS/<name>.occurrences: for every recurring component, the instants
(or floating times) of its occurrences from its start over one year, by
python3-dateutil's rruleset (RRULE, RDATE, EXDATE):

    <UID> <value> <value> ...

Usage: make-calendar-expected.py CORPUS_DIR
"""
import datetime as dt
import glob
import os
import sys
from zoneinfo import ZoneInfo

from dateutil import rrule
from icalendar import Calendar
from tzlocal.windows_tz import win_tz

SKIP = {"DTSTAMP", "CREATED", "LAST-MODIFIED", "PRODID", "VERSION"}
OUTLOOK_LABELS = {"Western/Central Europe": "Europe/Berlin"}
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)


def zone(tzid):
    tzid = str(tzid).strip('"')
    name = win_tz.get(tzid) or OUTLOOK_LABELS.get(tzid) or tzid
    return ZoneInfo(name)


def instant(value, tzid):
    """Normal form of a date, date-time (naive wall clock + TZID) value."""
    if isinstance(value, dt.datetime):
        if value.tzinfo is not None and value.utcoffset() == dt.timedelta(0) and not tzid:
            return "I:%d" % int((value - EPOCH).total_seconds())
        if tzid:
            local = value.replace(tzinfo=None).replace(tzinfo=zone(tzid))
            return "I:%d" % int((local - EPOCH).total_seconds())
        return "F:" + value.strftime("%Y%m%dT%H%M%S")
    if isinstance(value, dt.date):
        return "D:" + value.strftime("%Y%m%d")
    if isinstance(value, dt.timedelta):
        return "R:%d" % int(value.total_seconds())
    return str(value)


def params_text(params, skip=("VALUE", "TZID")):
    items = []
    for k, v in params.items():
        k = k.upper()
        if k in skip:
            continue
        v = str(v)
        if k in ("CUTYPE", "ROLE", "PARTSTAT", "RSVP", "RELATED", "RELTYPE"):
            v = v.upper()
        items.append("%s=%s" % (k, v))
    return ";".join(sorted(items))


def rule_text(r, tzid):
    parts = []
    for k, v in r.items():
        vals = v if isinstance(v, list) else [v]
        if k == "UNTIL":
            parts.append("UNTIL=" + ",".join(instant(x, None if (isinstance(x, dt.datetime) and x.tzinfo) else tzid)
                                              for x in vals))
            continue
        if k == "INTERVAL" and [int(x) for x in vals] == [1]:
            continue
        if k == "WKST" and [str(x).upper() for x in vals] == ["MO"]:
            continue
        parts.append("%s=%s" % (k, ",".join(str(x).upper() for x in vals)))
    return ";".join(sorted(parts))


def esc(text):
    return text.replace("\r\n", "\n").replace("\\", "\\\\").replace("\n", "\\n")


def values(prop):
    return prop if isinstance(prop, list) else [prop]


def prop_lines(comp):
    """(name, normal value) of every property value of a component."""
    out = []
    start = comp.get("DTSTART")
    start_tz = start.params.get("TZID") if start is not None else None
    for name, prop in comp.property_items(recursive=False):
        name = name.upper()
        if name in SKIP or name in ("BEGIN", "END"):
            continue
        for p in values(comp.get(name)) if False else [prop]:
            params = getattr(p, "params", {})
            tzid = params.get("TZID")
            if name in ("DTSTART", "DTEND", "DUE", "RECURRENCE-ID", "COMPLETED", "EXDATE", "RDATE"):
                dts = p.dts if hasattr(p, "dts") else [p]
                for d in dts:
                    out.append((name, instant(d.dt, tzid) + "|" + params_text(params)))
            elif name == "DURATION":
                if comp.name in ("VEVENT", "VTODO", "VJOURNAL"):
                    continue
                out.append((name, instant(p.dt, None) + "|" + params_text(params)))
            elif name == "RRULE":
                out.append((name, rule_text(p, start_tz)))
            elif name == "CATEGORIES":
                cats = p.cats if hasattr(p, "cats") else str(p).split(",")
                out.append((name, ",".join(sorted(str(c) for c in cats)) + "|" + params_text(params)))
            elif name == "GEO":
                lat, lon = p.latitude, p.longitude
                out.append((name, "%.6f;%.6f" % (lat, lon)))
            elif name in ("ATTENDEE", "ORGANIZER"):
                out.append((name, str(p).lower() + "|" + params_text(params)))
            elif name == "TRIGGER":
                out.append((name, instant(p.dt, tzid) + "|" + params_text(params)))
            else:
                text = str(p)
                out.append((name, text + "|" + params_text(params)))
    if "DURATION" in comp and "DTEND" not in comp and "DUE" not in comp and start is not None:
        end = start.dt + comp.decoded("DURATION")
        out.append(("DUE" if comp.name == "VTODO" else "DTEND", instant(end, start_tz) + "|"))
    return out


def alarm_line(alarm):
    items = sorted("%s=%s" % kv for kv in prop_lines(alarm))
    return " ; ".join(items)


def occurrences(comp):
    start = comp.get("DTSTART")
    if start is None or ("RRULE" not in comp and "RDATE" not in comp):
        return None
    tzid = start.params.get("TZID")
    s = start.dt
    if not isinstance(s, dt.datetime):
        s = dt.datetime(s.year, s.month, s.day)
    aware = s.tzinfo is not None and not tzid
    base = s.replace(tzinfo=None)
    rs = rrule.rruleset()
    for r in values(comp.get("RRULE")) if "RRULE" in comp else []:
        text = r.to_ical().decode()
        # The UNTIL of a zoned rule is UTC: to the start's wall clock.
        rr = rrule.rrulestr(text, dtstart=base.replace(tzinfo=zone(tzid)) if tzid else
                            (base.replace(tzinfo=dt.timezone.utc) if aware else base), ignoretz=False)
        rs.rrule(rr)
    def add(kind, prop):
        for p in values(prop):
            z = p.params.get("TZID")
            for d in p.dts:
                v = d.dt
                if not isinstance(v, dt.datetime):
                    v = dt.datetime(v.year, v.month, v.day)
                if v.tzinfo is None:
                    v = v.replace(tzinfo=zone(z)) if z else (v.replace(tzinfo=zone(tzid)) if tzid else v)
                getattr(rs, kind)(v)
    if "RDATE" in comp:
        add("rdate", comp.get("RDATE"))
    if "EXDATE" in comp:
        add("exdate", comp.get("EXDATE"))
    first = base.replace(tzinfo=zone(tzid)) if tzid else (base.replace(tzinfo=dt.timezone.utc) if aware else base)
    rs.rdate(first)
    end = first + dt.timedelta(days=366)
    out = []
    for o in rs:
        if o > end:
            break
        if o.tzinfo is not None:
            out.append("I:%d" % int((o - EPOCH).total_seconds()))
        else:
            out.append("F:" + o.strftime("%Y%m%dT%H%M%S"))
    return out


def main():
    corpus = sys.argv[1]
    for path in sorted(glob.glob(os.path.join(corpus, "*.ics"))):
        text = open(path, "rb").read()
        cals = Calendar.from_ical(text, multiple=True)
        lines, occ = [], []
        for cal in cals:
            for comp in cal.walk():
                if comp.name not in ("VEVENT", "VTODO", "VJOURNAL"):
                    continue
                uid = str(comp.get("UID", ""))
                rid = comp.get("RECURRENCE-ID")
                rid_text = instant(rid.dt, rid.params.get("TZID")) if rid is not None else "-"
                for name, value in prop_lines(comp):
                    if name in ("UID",):
                        continue
                    lines.append("%s|%s|%s|%s" % (uid, rid_text, name, esc(value)))
                for sub in comp.subcomponents:
                    if sub.name == "VALARM":
                        lines.append("%s|%s|VALARM|%s" % (uid, rid_text, esc(alarm_line(sub))))
                if rid is None:
                    o = occurrences(comp)
                    if o is not None:
                        occ.append(uid + " " + " ".join(o))
        base = os.path.splitext(path)[0]
        with open(base + ".expected", "w", encoding="utf-8") as f:
            f.write("\n".join(sorted(lines)) + "\n")
        with open(base + ".occurrences", "w", encoding="utf-8") as f:
            f.write("\n".join(occ) + ("\n" if occ else ""))


if __name__ == "__main__":
    main()
