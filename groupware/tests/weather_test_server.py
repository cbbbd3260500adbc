#!/usr/bin/env python3
"""A stand-in forecast service for the weather tests, on 127.0.0.1.

Started with the fixture file and the service key as arguments; prints
"READY port=P" when it listens and ends when its standard input closes.
The forecast path answers the fixture (ISO-8859-1, said so in its header);
the location key "empty" gets an empty body, "huge" a body of 2 MiB, and a
wrong service key 401. GET /last answers the path of the last request.
"""

import http.server
import socketserver
import sys
import threading

FIXTURE = open(sys.argv[1], "rb").read()
KEY = sys.argv[2]
LAST = [b""]


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, ctype="text/xml; charset=iso-8859-1"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/last":
            self.reply(200, LAST[0], "text/plain")
            return
        LAST[0] = self.path.encode()
        prefix = "/api/" + KEY + "/forecast/geolookup/lang:"
        if not self.path.startswith("/api/"):
            self.reply(404, b"")
        elif not self.path.startswith(prefix):
            self.reply(401, b"<error>key</error>")
        elif self.path.endswith("/q/zmw:empty.xml"):
            self.reply(200, b"")
        elif self.path.endswith("/q/zmw:huge.xml"):
            self.reply(200, b"<response>" + b" " * (2 * 1024 * 1024) + b"</response>")
        else:
            self.reply(200, FIXTURE)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY port=%d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
