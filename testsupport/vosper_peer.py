#!/usr/bin/python3
"""A Vosper server for tests, written from the protocol's wire formats.

  vosper_peer.py LOG PASSWORD [--udp MODE] [--delay MS] [--gal MODE]
                 [--gal-text TEXT] [--tls CERT KEY]

Binds UDP and (with --tls) TCP on one free port of 127.0.0.1, prints
"PORT <n>" and serves until its standard input closes. Each query received
is appended to LOG as "udp <text>" or "tls <text>".

A query whose d= or dext= item is not right for PASSWORD is answered with
code 2. dext= is the hexadecimal SHA-1 of the number of the current
300-second window, the address and the password; the windows next to the
current one are accepted too.

--udp: "known" (code 5), "unknown" (code 3), "silent", "foreign" (code 5
from another port first, then code 3 from this one), "otheraddress" (code 5
naming another address), "empty" (an empty datagram, then code 3).
--delay: wait before answering, ms.
--gal: "known" (code 5 and the zlib data of --gal-text), "unknown" (code 3),
"oversize" (a frame that announces 200,000,000 bytes), "bomb" (code 5 and
zlib data that inflates to 200,000,000 bytes), "otheraddress".
"""
import base64
import hashlib
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

WINDOW = 300


def dext(window, address, password):
    return hashlib.sha1((str(window) + address + password).encode("latin-1")).hexdigest()


def credentials_ok(items, address, password):
    now = int(time.time()) // WINDOW
    d = base64.b64encode(hashlib.md5((password + ":" + address).encode("latin-1")).digest()).decode()
    ok_dext = any(items.get("dext") == dext(w, address, password) for w in (now - 1, now, now + 1))
    if "d" in items and items["d"] != d:
        return False
    return ok_dext


def parse(query):
    words = query.split(" ")
    items = {}
    for w in words[1:]:
        if "=" in w:
            k, v = w.split("=", 1)
            items[k] = v
    return words[0], items


def log_line(path, text):
    with open(path, "a", encoding="latin-1") as f:
        f.write(text + "\n")


def main():
    log, password = sys.argv[1], sys.argv[2]
    udp_mode, delay, gal_mode, gal_text, tls = "unknown", 0, "known", "", None
    args = sys.argv[3:]
    while args:
        opt = args.pop(0)
        if opt == "--udp":
            udp_mode = args.pop(0)
        elif opt == "--delay":
            delay = int(args.pop(0)) / 1000.0
        elif opt == "--gal":
            gal_mode = args.pop(0)
        elif opt == "--gal-text":
            gal_text = args.pop(0)
        elif opt == "--tls":
            tls = (args.pop(0), args.pop(0))
    open(log, "a").close()

    for _ in range(20):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        tcp = None
        if tls:
            tcp = socket.socket()
            try:
                tcp.bind(("127.0.0.1", port))
            except OSError:
                udp.close()
                tcp.close()
                continue
            tcp.listen(8)
        break
    foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    foreign.bind(("127.0.0.1", 0))

    def serve_udp():
        while True:
            try:
                data, peer = udp.recvfrom(65536)
            except OSError:
                return
            query = data.decode("latin-1")
            log_line(log, "udp " + query)
            address, items = parse(query)
            if delay:
                time.sleep(delay)
            if not credentials_ok(items, address, password):
                udp.sendto((address + " 2").encode("latin-1"), peer)
                continue
            if udp_mode == "silent":
                continue
            if udp_mode == "known":
                udp.sendto((address + " 5 here").encode("latin-1"), peer)
            elif udp_mode == "unknown":
                udp.sendto((address + " 3").encode("latin-1"), peer)
            elif udp_mode == "foreign":
                foreign.sendto((address + " 5").encode("latin-1"), peer)
                time.sleep(0.2)
                udp.sendto((address + " 3").encode("latin-1"), peer)
            elif udp_mode == "otheraddress":
                udp.sendto(("someone.else@" + address.split("@")[-1] + " 5").encode("latin-1"), peer)
            elif udp_mode == "empty":
                udp.sendto(b"", peer)
                time.sleep(0.1)
                udp.sendto((address + " 3").encode("latin-1"), peer)

    def recv_exact(conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                raise OSError("closed")
            buf += chunk
        return buf

    def serve_tls_client(conn):
        try:
            n = struct.unpack("<i", recv_exact(conn, 4))[0]
            query = recv_exact(conn, n).decode("latin-1")
            log_line(log, "tls " + query)
            address, items = parse(query)
            if not credentials_ok(items, address, password):
                reply = (address + " 2 ").encode("latin-1")
            elif gal_mode == "known":
                reply = (address + " 5 ").encode("latin-1") + zlib.compress(gal_text.encode("utf-8"))
            elif gal_mode == "unknown":
                reply = (address + " 3 ").encode("latin-1")
            elif gal_mode == "bomb":
                z = zlib.compressobj()
                body = b"".join(z.compress(b"\0" * 1000000) for _ in range(200)) + z.flush()
                reply = (address + " 5 ").encode("latin-1") + body
            elif gal_mode == "otheraddress":
                reply = b"someone.else@x 5 " + zlib.compress(b"x")
            if gal_mode == "oversize":
                conn.sendall(struct.pack("<i", 200000000) + b"x" * 65536)
                time.sleep(0.5)
            else:
                conn.sendall(struct.pack("<i", len(reply)) + reply)
                time.sleep(0.2)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def serve_tls():
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls[0], tls[1])
        while True:
            try:
                raw, _ = tcp.accept()
            except OSError:
                return
            try:
                raw.settimeout(20)
                conn = ctx.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                continue
            threading.Thread(target=serve_tls_client, args=(conn,), daemon=True).start()

    threading.Thread(target=serve_udp, daemon=True).start()
    if tls:
        threading.Thread(target=serve_tls, daemon=True).start()
    print("PORT %d" % port, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
