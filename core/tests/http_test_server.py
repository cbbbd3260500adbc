#!/usr/bin/env python3
"""HTTP and HTTPS peers for the HTTP client's tests, all on 127.0.0.1.

Started by the tests with the certificate folder as its argument; prints one
line "READY http=P https=P rogue=P proxy=P authproxy=P" when it listens, and
ends when its standard input closes (the test went away) or it is killed.

Bodies of /data/N and /chunked/N are byte i = (i * 31 + 7) % 251.
"""

import base64
import hashlib
import http.client
import http.server
import os
import secrets
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

PORTS = {}
LOOP_COUNT = [0]
LOCK = threading.Lock()
PROXY_STATS = {"get": 0, "connect": 0}
NONCES = set()
AUTH_SEEN = []
SMS_QUERIES = []


def pattern(n):
    return bytes((i * 31 + 7) % 251 for i in range(n))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.count = 0

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def chunked(self, pieces, trailer=b""):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for n, piece in enumerate(pieces):
            self.wfile.write(piece)
            self.wfile.flush()
            if n < 9:
                time.sleep(0.002)  # the first chunks arrive in pieces
        self.wfile.write(b"0\r\n" + trailer + b"\r\n")

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        path = self.path.partition("?")[0]
        if path == "/postcross":
            # A POST sent on to another origin (localhost for 127.0.0.1).
            self.reply(302, b"", [("Location", "http://localhost:%d/echo" % PORTS["http"])])
        elif path == "/postsame":
            self.reply(302, b"", [("Location", "/echo")])
        elif path == "/postseeother":
            self.reply(303, b"", [("Location", "/echo")])
        elif path == "/digest256":
            self.digest256(body)
        else:
            self.reply(200, b"posted:" + body)

    def do_GET(self):
        self.count += 1
        path, _, query = self.path.partition("?")
        parts = path.strip("/").split("/")
        if parts[0] == "data":
            self.reply(200, pattern(int(parts[1])))
        elif parts[0] == "chunked":
            data = pattern(int(parts[1]))
            pieces = []
            for start in range(0, len(data), 1000):
                chunk = data[start:start + 1000]
                line = b"%x" % len(chunk) + (b";ext=1" if start == 0 else b"") + b"\r\n"
                # Each chunk goes out in three writes: the size line cut in
                # two, the data cut in the middle.
                pieces += [line[:1], line[1:] + chunk[:500], chunk[500:] + b"\r\n"]
            self.chunked(pieces, b"X-Trailer: 1\r\n")
        elif path == "/dir/page.php":
            self.reply(302, b"moved", [("Location", "next.html")])
        elif path == "/dir/next.html":
            self.reply(200, ("next " + query).encode())
        elif path == "/up":
            self.reply(301, b"", [("Location", "../data/10?a=1")])
        elif path == "/abs":
            self.reply(302, b"", [("Location", "http://127.0.0.1:%d/data/1000" % PORTS["http"])])
        elif path == "/cross":
            self.reply(302, b"", [("Set-Cookie", "sid=secret1; Path=/"),
                                  ("Location", "http://localhost:%d/echo" % PORTS["http"])])
        elif path == "/ftp":
            self.reply(302, b"", [("Location", "ftp://127.0.0.1:%d/data/1" % PORTS["http"])])
        elif path == "/loop":
            with LOCK:
                LOOP_COUNT[0] += 1
            self.reply(302, b"again", [("Location", "/loop")])
        elif path == "/loopcount":
            self.reply(200, str(LOOP_COUNT[0]).encode())
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(pattern(60))
            self.wfile.flush()
            self.close_connection = True
        elif path == "/untilclose":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(5000))
            self.close_connection = True
        elif path == "/basic":
            expected = "Basic " + base64.b64encode(b"user:p@ss word").decode()
            if self.headers.get("Authorization") == expected:
                self.reply(200, b"basic ok")
            else:
                self.reply(401, b"denied", [("WWW-Authenticate", 'Basic realm="test"')])
        elif path == "/digest":
            self.digest()
        elif path == "/setcookie":
            self.reply(302, b"", [("Set-Cookie", "sid=abc123; Path=/; HttpOnly"), ("Set-Cookie", "lang=en"),
                                  ("Location", "/needcookie")])
        elif path == "/needcookie":
            cookie = self.headers.get("Cookie")
            if cookie and "sid=abc123" in cookie:
                self.reply(200, cookie.encode())
            else:
                self.reply(403, b"no cookie")
        elif path == "/echo":
            self.reply(200, (self.requestline + "\r\n" + str(self.headers)).encode())
        elif path == "/conn":
            self.reply(200, ("port=%d n=%d" % (self.client_address[1], self.count)).encode())
        elif path == "/dropidle":
            # Answers as if the connection stayed, then drops it.
            self.reply(200, b"dropped after this")
            self.close_connection = True
        elif path == "/manyheaders":
            self.send_response(200)
            for i in range(300):
                self.send_header("X-Filler-%d" % i, "x")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/biglength":
            self.send_response(200)
            self.send_header("Content-Length", "99999999999999")
            self.end_headers()
            self.wfile.write(b"abc")
            self.close_connection = True
        elif path == "/bigchunk":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"FFFFFFFFFF\r\nabc")
            self.close_connection = True
        elif path == "/cutchunk":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"10\r\n0123456789")
            self.close_connection = True
        elif path == "/stall":
            time.sleep(3)
            self.close_connection = True
        elif path == "/trickle":
            # 100 bytes announced, one sent every 0.1 s.
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/duplength":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 10\r\n\r\n0123456789")
            self.close_connection = True
        elif path == "/samelength":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\n01234")
        elif path == "/continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()
            time.sleep(0.05)
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n")
            self.reply(200, b"after continue")
        elif path == "/digest256":
            self.digest256(b"")
        elif path == "/authseen":
            with LOCK:
                seen = "|".join(AUTH_SEEN)
                AUTH_SEEN.clear()
            self.reply(200, seen.encode())
        elif parts[0] == "sms" and len(parts) == 2:
            # An SMS provider: /sms/<status> answers that status ("none":
            # closes without an answer, "slow": only after 2 s); /smslog
            # tells the queries so far.
            with LOCK:
                SMS_QUERIES.append(self.path)
            if parts[1] == "none":
                self.close_connection = True
                return
            if parts[1] == "slow":  # answers after the client gave up
                time.sleep(2)
                self.close_connection = True
                return
            self.reply(int(parts[1]), b"ID: 4711\nstatus " + parts[1].encode())
        elif path == "/smslog":
            with LOCK:
                seen = "\n".join(SMS_QUERIES)
                SMS_QUERIES.clear()
            self.reply(200, seen.encode())
        elif path == "/charset":
            self.reply(200, b"  <a>caf\xe9</a>\r\n", [("Content-Type", "text/xml; charset=iso-8859-1")])
        elif path == "/charset-utf8-latin1":
            # Labelled UTF-8, but one word is Latin-1, as misconfigured
            # servers send.
            self.reply(200, b"<a>caf\xe9 \xc3\xa9</a>", [("Content-Type", "text/xml; charset=UTF-8")])
        else:
            self.reply(404, b"not found")

    def digest(self):
        realm, user, password = "test", "digestuser", "digest pass"
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Digest "):
            items = {}
            for part in split_items(auth[7:]):
                name, _, value = part.strip().partition("=")
                items[name.strip().lower()] = value.strip().strip('"')
            ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
            ha2 = hashlib.md5(("%s:%s" % (self.command, items.get("uri", ""))).encode()).hexdigest()
            expect = hashlib.md5(("%s:%s:%s:%s:%s:%s" % (ha1, items.get("nonce"), items.get("nc"),
                                                         items.get("cnonce"), items.get("qop"),
                                                         ha2)).encode()).hexdigest()
            if (items.get("username") == user and items.get("nonce") in NONCES and items.get("qop") == "auth"
                    and items.get("uri") == self.path and items.get("opaque") == "op1"
                    and items.get("response") == expect):
                self.reply(200, b"digest ok")
                return
        nonce = secrets.token_hex(8)
        NONCES.add(nonce)
        self.reply(401, b"denied", [("WWW-Authenticate",
                                     'Digest realm="%s", qop="auth,auth-int", nonce="%s", opaque="op1"' %
                                     (realm, nonce))])


    def digest256(self, body):
        """Digest only, offering MD5 and MD5-sess in one line and SHA-256 in
        another; notes the scheme of every Authorization it is sent."""
        realm, user, password = "test", 'we"ird\\user', "digest pass"
        auth = self.headers.get("Authorization", "")
        with LOCK:
            AUTH_SEEN.append(auth.split(" ")[0] if auth else "-")
        if auth.startswith("Digest "):
            items = {}
            for part in split_items(auth[7:]):
                name, _, value = part.strip().partition("=")
                value = value.strip()
                if value.startswith('"'):
                    value = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
                items[name.strip().lower()] = value
            h = lambda s: hashlib.sha256(s.encode()).hexdigest()
            ha1 = h("%s:%s:%s" % (user, realm, password))
            ha2 = h("%s:%s" % (self.command, items.get("uri", "")))
            expect = h("%s:%s:%s:%s:%s:%s" % (ha1, items.get("nonce"), items.get("nc"), items.get("cnonce"),
                                              items.get("qop"), ha2))
            if (items.get("algorithm") == "SHA-256" and items.get("username") == user
                    and items.get("nonce") in NONCES and items.get("response") == expect):
                self.reply(200, b"sha256 ok:" + body)
                return
        nonce = secrets.token_hex(8)
        NONCES.add(nonce)
        self.reply(401, b"denied", [("WWW-Authenticate",
                                     'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", '
                                     'Digest realm="%s", qop=auth, algorithm=MD5-sess, nonce="%s"'
                                     % (realm, nonce, realm, nonce)),
                                    ("WWW-Authenticate",
                                     'Digest realm="%s", qop="auth", algorithm=SHA-256, nonce="%s"' % (realm, nonce))])


def split_items(text):
    out, cur, quoted, escaped = [], "", False, False
    for c in text:
        if escaped:
            escaped = False
        elif quoted and c == "\\":
            escaped = True
        elif c == '"':
            quoted = not quoted
        if c == "," and not quoted:
            out.append(cur)
            cur = ""
        else:
            cur += c
    out.append(cur)
    return out


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    need_auth = False

    def log_message(self, *args):
        pass

    def authorised(self):
        if not self.need_auth:
            return True
        expected = "Basic " + base64.b64encode(b"puser:ppass").decode()
        if self.headers.get("Proxy-Authorization") == expected:
            return True
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="proxy"')
        self.send_header("Content-Length", "6")
        self.end_headers()
        self.wfile.write(b"denied")
        return False

    def do_GET(self):
        if not self.path.startswith("http://"):
            body = ("get=%d connect=%d" % (PROXY_STATS["get"], PROXY_STATS["connect"])).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if not self.authorised():
            return
        with LOCK:
            PROXY_STATS["get"] += 1
        rest = self.path[len("http://"):]
        hostport, _, target = rest.partition("/")
        host, _, port = hostport.partition(":")
        conn = http.client.HTTPConnection(host, int(port or 80), timeout=10)
        headers = {k: v for k, v in self.headers.items() if not k.lower().startswith("proxy-")}
        conn.request(self.command, "/" + target, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v)
        self.send_header("X-Proxy-Target", self.path)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        conn.close()

    def do_CONNECT(self):
        if not self.authorised():
            return
        with LOCK:
            PROXY_STATS["connect"] += 1
        host, _, port = self.path.partition(":")
        upstream = socket.create_connection((host, int(port)), timeout=10)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        client = self.connection
        try:
            while True:
                ready, _, _ = select.select([client, upstream], [], [], 10)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        finally:
            upstream.close()
            self.close_connection = True


class AuthProxy(Proxy):
    need_auth = True


def start(handler, context=None):
    server = Server(("127.0.0.1", 0), handler)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def tls_context(certs, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, cert), os.path.join(certs, key))
    return ctx


def main():
    certs = sys.argv[1]
    PORTS["http"] = start(Origin)
    PORTS["https"] = start(Origin, tls_context(certs, "server.pem", "server.key"))
    PORTS["rogue"] = start(Origin, tls_context(certs, "rogue.pem", "rogue.key"))
    PORTS["proxy"] = start(Proxy)
    PORTS["authproxy"] = start(AuthProxy)
    print("READY " + " ".join("%s=%d" % kv for kv in PORTS.items()), flush=True)
    # Ends when the test closes our input (or goes away).
    sys.stdin.read()


if __name__ == "__main__":
    main()
