#!/usr/bin/env python3
"""The groupware side of the resource-account tests, written with
python3-icalendar (a second reader of the calendar text the engine sends).

Usage:
  itip_tool.py reply PARTSTAT ATTENDEE IN OUT
      reads the invitation IN and writes to OUT the iTIP REPLY of ATTENDEE
      with PARTSTAT (ACCEPTED or DECLINED)
  itip_tool.py period IN
      prints the first event's UID, DTSTART and DTEND (UTC, basic form),
      separated by tabs
  itip_tool.py check IN
      prints the METHOD, the number of VALARM components, then each
      attendee's address and PARTSTAT on a line of its own
"""
import sys
from datetime import datetime, timezone

import icalendar


def read(path):
    with open(path, "rb") as f:
        return icalendar.Calendar.from_ical(f.read())


def first_event(cal):
    for c in cal.walk("VEVENT"):
        return c
    raise SystemExit("no VEVENT")


def utc(prop):
    dt = prop.dt
    if not isinstance(dt, datetime):
        dt = datetime(dt.year, dt.month, dt.day)
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=timezone.utc)
    return dt.astimezone(timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def reply(partstat, attendee, src, dst):
    req = read(src)
    ev = first_event(req)
    cal = icalendar.Calendar()
    cal.add("prodid", "-//zandrel tests//itip_tool//EN")
    cal.add("version", "2.0")
    cal.add("method", "REPLY")
    out = icalendar.Event()
    for name in ("UID", "SEQUENCE", "DTSTART", "DTEND", "SUMMARY", "ORGANIZER"):
        if name in ev:
            out[name] = ev[name]
    out.add("dtstamp", datetime(2026, 7, 1, 10, 30, tzinfo=timezone.utc))
    who = icalendar.vCalAddress("mailto:" + attendee)
    who.params["PARTSTAT"] = icalendar.vText(partstat)
    out.add("attendee", who, encode=0)
    cal.add_component(out)
    with open(dst, "wb") as f:
        f.write(cal.to_ical())


def main():
    mode = sys.argv[1]
    if mode == "reply":
        reply(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "period":
        ev = first_event(read(sys.argv[2]))
        print("%s\t%s\t%s" % (ev["UID"], utc(ev["DTSTART"]), utc(ev["DTEND"])))
    elif mode == "check":
        cal = read(sys.argv[2])
        print(str(cal.get("METHOD", "")))
        print(len(list(cal.walk("VALARM"))))
        for ev in cal.walk("VEVENT"):
            atts = ev.get("ATTENDEE", [])
            if not isinstance(atts, list):
                atts = [atts]
            for a in atts:
                print("%s %s" % (str(a).lower().replace("mailto:", ""), a.params.get("PARTSTAT", "")))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
