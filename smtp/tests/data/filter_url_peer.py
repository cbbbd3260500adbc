#!/usr/bin/env python3
"""Filter web service for the delivery engine's tests, on 127.0.0.1.

/ok answers 200, /missing 404, /fail 500, /hang waits 30 s before a 200.
Every request line's target is appended to the file given as the first
argument. Prints "PORT <n>" once it listens and ends when its standard
input closes.
"""

import http.server
import socketserver
import sys
import threading
import time

LOG = sys.argv[1]
LOCK = threading.Lock()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK, open(LOG, "a", encoding="latin-1") as f:
            f.write(self.path + "\n")
        path = self.path.split("?", 1)[0]
        code = {"/ok": 200, "/missing": 404, "/fail": 500, "/hang": 200}.get(path, 404)
        if path == "/hang":
            time.sleep(30)
        body = b"answer"
        try:
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
