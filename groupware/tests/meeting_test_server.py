#!/usr/bin/env python3
"""A stand-in conference server and meeting planner for the meeting tests.

Arguments: certificate file, key file, the Basic credential the planner
expects (Base64 of user:password). Listens with TLS on 127.0.0.1, prints
"READY port=P" and ends when its standard input closes.

POST /wcs/ answers by the body: "no-iq" an answer without iq, "bare-error"
an error iq without a code, "coded-error" an error iq with code 127,
"huge" 2 MiB, anything else a result iq whose value is "pong".

POST /meetingplanner/WebService_v1.asmx/<action>: a wrong Authorization
gets 401; createReservation reserves "K<n>" (status 2) unless the Topic is
"refuse" (an error element) or "garbage" (no XML); getDetails answers the
key's status; closeReservation ends it (status 0). POST /status with
"key=K&status=S" sets a status. GET /log answers one line per request:
path, TAB, Authorization value, TAB, body.
"""

import http.server
import socketserver
import ssl
import sys
import threading
import urllib.parse

CERT, KEY, CRED = sys.argv[1], sys.argv[2], sys.argv[3]
LOG = []
STATUS = {}
LOCK = threading.Lock()
PLANNER = "/meetingplanner/WebService_v1.asmx/"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, ctype="text/xml"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/log":
            with LOCK:
                self.reply(200, "".join(LOG), "text/plain")
        else:
            self.reply(404, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        auth = self.headers.get("Authorization", "")
        with LOCK:
            LOG.append("%s\t%s\t%s\n" % (self.path, auth, body))
        if self.path == "/wcs/":
            self.conference(body)
        elif self.path == "/status":
            form = urllib.parse.parse_qs(body)
            with LOCK:
                STATUS[form["key"][0]] = form["status"][0]
            self.reply(200, "ok", "text/plain")
        elif self.path.startswith(PLANNER):
            if auth != "Basic " + CRED:
                self.reply(401, "<root><error>auth</error></root>")
                return
            self.planner(self.path[len(PLANNER):], urllib.parse.parse_qs(body, keep_blank_values=True))
        else:
            self.reply(404, "")

    def conference(self, body):
        if "no-iq" in body:
            self.reply(200, "<body><other/></body>")
        elif "bare-error" in body:
            self.reply(200, '<body><iq type="error"/></body>')
        elif "coded-error" in body:
            self.reply(200, '<body><iq type="error"><error_code>127</error_code></iq></body>')
        elif "huge" in body:
            self.reply(200, "<body>" + " " * (2 * 1024 * 1024) + "</body>")
        else:
            self.reply(200, '<body><iq type="result"><value>pong</value></iq></body>')

    def planner(self, action, form):
        def get(name):
            return form.get(name, [""])[0]

        if action == "createReservation":
            topic = get("Topic")
            if topic == "refuse":
                self.reply(200, "<root><error><code>7</code><text>refused</text></error></root>")
                return
            if topic == "garbage":
                self.reply(200, "this is not xml")
                return
            with LOCK:
                key = "K%d" % (len(STATUS) + 1)
                STATUS[key] = "2"
            self.reply(200, "<root><key>%s</key><topic>%s</topic><screen_name>%s</screen_name>"
                            "<planned_start_time>20261217120000</planned_start_time>"
                            "<planned_start_time_local>20261217130000</planned_start_time_local>"
                            "<expected_duration>0</expected_duration><time_zone>-60</time_zone></root>"
                       % (key, topic, get("ScreenName")))
        elif action == "getDetails":
            with LOCK:
                status = STATUS.get(get("Session_Key"))
            if status is None:
                self.reply(200, "<root><error>unknown session</error></root>")
            else:
                self.reply(200, "<root><status>%s</status></root>" % status)
        elif action == "closeReservation":
            with LOCK:
                known = get("Session_Key") in STATUS
                if known:
                    STATUS[get("Session_Key")] = "0"
            self.reply(200, "<root><closed>1</closed></root>" if known else "<root><error>unknown</error></root>")
        else:
            self.reply(404, "")


def main():
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY port=%d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
