#!/usr/bin/env python3
"""URL-shortening service for the shortener's tests, on 127.0.0.1.

POST /api/shorten records the request (headers and body, as one JSON line
per request) in the file given as the first argument and answers by the
form's url field: one holding "nomember" gets a JSON object without
"short_url", "notjson" a text that is not JSON, "status500" an error
status, "slow" waits 30 s, "javascript" a short_url of another scheme,
"control" a short_url with a line feed; any other gets
{"short_url": "http://s.test/<n>"} with n the request's number.
With a second argument, a folder holding server.pem and server.key, it
speaks HTTPS. Prints "PORT <n>" once it listens and ends when its standard input closes.
"""

import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOG = sys.argv[1]
LOCK = threading.Lock()
COUNT = [0]


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body, ctype="application/json"):
        try:
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("latin-1")
        form = urllib.parse.parse_qs(raw, keep_blank_values=True)
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
            with open(LOG, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path, "body": raw,
                                    "content_type": self.headers.get("Content-Type"),
                                    "content_length": self.headers.get("Content-Length"),
                                    "form": form}) + "\n")
        if self.path != "/api/shorten":
            return self.answer(404, b"{}")
        url = form.get("url", [""])[0]
        if "nomember" in url:
            return self.answer(200, b'{"id": 7, "long_url": "x"}')
        if "notjson" in url:
            return self.answer(200, b"<html>short</html>", "text/html")
        if "status500" in url:
            return self.answer(500, b'{"short_url": "http://s.test/err"}')
        if "slow" in url:
            time.sleep(30)
        if "javascript" in url:
            return self.answer(200, b'{"short_url": "javascript:alert(1)"}')
        if "control" in url:
            return self.answer(200, json.dumps({"short_url": "http://s.test/a\nX-Bad: 1"}).encode())
        return self.answer(200, json.dumps({"short_url": "http://s.test/%d" % n, "other": [1]}).encode())


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(sys.argv[2], "server.pem"), os.path.join(sys.argv[2], "server.key"))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
