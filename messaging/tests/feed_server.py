#!/usr/bin/env python3
"""Feed server for the feed tests, on 127.0.0.1.

Serves the files of the folder given as argument (read at each request, so a
test may change them between downloads) as application/xml, and:
  /redirect/NAME  302 to /NAME
  /elsewhere      302 to a file: address
  /big            a 50 MB answer
  /slow           headers, then a byte every 0.2 s for a minute
Prints "PORT <n>" once it listens; ends when its standard input closes.
"""

import http.server
import os
import socketserver
import sys
import threading
import time

FOLDER = sys.argv[1]


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body, ctype="application/xml", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/elsewhere":
            return self.send(302, b"", headers=[("Location", "file:///etc/passwd")])
        if path.startswith("/redirect/"):
            return self.send(302, b"", headers=[("Location", "/" + path[len("/redirect/"):])])
        if path == "/big":
            head = b'<?xml version="1.0"?><rss version="2.0"><channel><title>Big</title><item><title>x</title><description>'
            tail = b"</description></item></channel></rss>"
            body = head + b"A" * (50 * 1024 * 1024) + tail
            return self.send(200, body)
        if path == "/slow":
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(300):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            return
        name = os.path.basename(path)
        full = os.path.join(FOLDER, name)
        if not name or not os.path.isfile(full):
            return self.send(404, b"not found", "text/plain")
        with open(full, "rb") as f:
            self.send(200, f.read())


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
