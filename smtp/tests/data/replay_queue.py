#!/usr/bin/env python3
"""Plays the server's sending service for the forwarding tests: every
outgoing queue file (*.tmp) named on the command line is replayed by swaks
into an aiosmtpd sink on loopback, its envelope lines taken as --from/--to
and the message after them as the data. The message in a queue file is
dot-stuffed, as it goes on the wire: swaks sends it unchanged
(--no-data-fixup) followed by the closing dot line.

Prints one line per message the sink received, tab-separated: the queue
file's name, MAIL FROM, the RCPT TO addresses joined by ",", and the
received bytes in hex. Exit code 0 when every replay succeeded."""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from aiosmtpd.controller import Controller

sys.dont_write_bytecode = True  # nothing written into the checkout
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testsupport"))
from free_port import start_controller  # noqa: E402

ENVELOPE = ("ListFile", "EnvID", "Ret", "MsgID", "OrigMsgID", "Host", "Flags",
            "LocalSender", "SenderMailbox", "SenderMailboxForwardTo", "From", "To")


class Sink:
    def __init__(self):
        self.lock = threading.Lock()
        self.received = []

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.received.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return "250 OK"


def split_queue_file(data):
    sender, rcpts, pos = None, [], 0
    while True:
        end = data.find(b"\r\n", pos)
        if end < 0:
            break
        line = data[pos:end].decode("latin-1")
        name, sep, value = line.partition(": ")
        if not sep or name not in ENVELOPE:
            break
        if name == "From":
            sender = value
        elif name == "To":
            rcpts.append(value)
        pos = end + 2
        if name == "To" and not data[pos:].startswith(b"To: "):
            break
    return sender, rcpts, data[pos:]


def strip_brackets(a):
    return a[1:-1] if a.startswith("<") and a.endswith(">") else a


def main():
    sink = Sink()
    controller, port = start_controller(lambda p: Controller(sink, hostname="127.0.0.1", port=p))
    tmp = tempfile.mkdtemp(prefix="replay_")

    def replay(path):
        sender, rcpts, message = split_queue_file(open(path, "rb").read())
        data_file = os.path.join(tmp, os.path.basename(path))
        with open(data_file, "wb") as f:
            f.write(message + (b"" if message.endswith(b"\r\n") else b"\r\n") + b".\r\n")
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--from", strip_brackets(sender),
                            "--to", ",".join(strip_brackets(r) for r in rcpts), "--data", "@" + data_file,
                            "--no-data-fixup", "--silent", "2", "--timeout", "20"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return path, sender, r.returncode, r.stderr.decode("latin-1")

    ok = True
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for path, sender, rc, err in pool.map(replay, sys.argv[1:]):
            if rc != 0:
                ok = False
                print("swaks failed for %s (%d): %s" % (path, rc, err.strip()), file=sys.stderr)
    controller.stop()
    shutil.rmtree(tmp, ignore_errors=True)
    by_rcpts = {}
    for path in sys.argv[1:]:
        sender, rcpts, _ = split_queue_file(open(path, "rb").read())
        by_rcpts[",".join(strip_brackets(r) for r in rcpts)] = os.path.basename(path)
    for mail_from, rcpt_tos, content in sink.received:
        key = ",".join(rcpt_tos)
        print("\t".join([by_rcpts.get(key, "?"), mail_from, key, content.hex()]))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
