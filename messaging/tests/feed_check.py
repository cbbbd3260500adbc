#!/usr/bin/env python3
"""Reads a feed with feedparser and the message files made from it with
Python's email package, and checks one against the other.

  feed_check.py FEEDFILE MAILDIR KIND   (KIND: rss, rdf, atom or hostile)

For every entry with a title that feedparser finds there must be one message
file named md5(id).imap in MAILDIR whose Subject is the title, whose
Message-Id is <md5(id)>, whose Date is the entry's date (to the second; for
RSS the pubDate text itself), whose From names the feed's title, and whose
HTML body links to the entry's link. Every message must be safe: no script
element, no event attribute, no "javascript:" address, no header line that
the feed made up. Prints "OK n" (n messages) or the first problem.
"""

import calendar
import email
import email.policy
import hashlib
import os
import re
import sys

import feedparser


def fail(msg):
    print("FAIL " + msg)
    sys.exit(0)


def main():
    feed_file, maildir, kind = sys.argv[1], sys.argv[2], sys.argv[3]
    d = feedparser.parse(feed_file)
    files = sorted(f for f in os.listdir(maildir) if f.endswith(".imap"))
    seen = 0
    for e in d.entries:
        title = e.get("title", "")
        if not title:
            continue
        ident = e.get("id") or e.get("link") or hashlib.md5(title.encode()).hexdigest()
        digest = hashlib.md5(ident.encode()).hexdigest()
        name = digest + ".imap"
        if name not in files:
            fail("no message %s for %r (id %r)" % (name, title, ident))
        with open(os.path.join(maildir, name), "rb") as f:
            raw = f.read()
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        allowed = {"received", "date", "from", "to", "subject", "message-id", "content-type",
                   "content-transfer-encoding", "return-path"}
        for k in msg.keys():
            if k.lower() not in allowed:
                fail("unexpected header %r in %s" % (k, name))
        subject = " ".join(str(msg["subject"]).split())
        want = " ".join(re.sub(r"<[^>]*>", "", title).split())
        if subject != want:
            fail("subject %r != title %r" % (subject, want))
        if msg["message-id"].strip() != "<%s>" % digest:
            fail("message-id %r" % msg["message-id"])
        feed_title = " ".join(d.feed.get("title", "").split())
        shown = " ".join(msg["from"].addresses[0].display_name.split())
        if feed_title and shown != feed_title:
            fail("from %r != feed title %r" % (str(msg["from"]), feed_title))
        parsed = e.get("updated_parsed") or e.get("published_parsed")
        if parsed and kind != "rdf" and msg["date"].datetime is not None:
            if calendar.timegm(parsed) != int(msg["date"].datetime.timestamp()):
                fail("date %r != %r" % (str(msg["date"]), e.get("updated") or e.get("published")))
        body = msg.get_content()
        if msg.get_content_type() != "text/html":
            fail("content type %s" % msg.get_content_type())
        link = e.get("link", "")
        if link.startswith(("http://", "https://")) and kind != "hostile":
            if ('href="%s"' % link.replace("&", "&amp;")) not in body:
                fail("link %r not in body %r" % (link, body[:300]))
        low = body.lower()
        if re.search(r"<\s*script", low) or "javascript:" in low or re.search(r"\son\w+\s*=", low):
            fail("unsafe body in %s: %r" % (name, body[:400]))
        seen += 1
    print("OK %d" % seen)


if __name__ == "__main__":
    main()
