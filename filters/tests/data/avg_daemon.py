"""A scanning daemon speaking the AVG line dialogue on loopback, backed by clamd.

Usage: avg_daemon.py <clamd socket>. Prints "PORT <n>" once it listens and
serves until its standard input closes. A SCAN of a file whose name holds
"silent" gets no reply (the connection stays open until the client goes).
"""
import os
import socket
import socketserver
import sys
import threading

CLAMD = sys.argv[1]
GREETING = (b"220-AVG scanning daemon (loopback)\r\n"
            b"220-Copyright test\r\n"
            b"220-Virus database: Version 270.14.3/2497 2009-11-13\r\n"
            b"220 Ready\r\n")


def clamd_scan(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(CLAMD)
        s.sendall(b"nSCAN " + path.encode("utf-8", "surrogateescape") + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.decode("utf-8", "replace").strip()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(GREETING)
        for raw in self.rfile:
            line = raw.decode("utf-8", "surrogateescape").rstrip("\r\n")
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd == "QUIT":
                self.wfile.write(b"221 Bye\r\n")
                return
            if cmd == "PARM":
                self.wfile.write(b"200 OK\r\n")
                continue
            if cmd != "SCAN" or len(arg) < 2 or arg[0] != '"' or arg[-1] != '"':
                self.wfile.write(b"501 Syntax error\r\n")
                continue
            path = arg[1:-1]
            if "silent" in os.path.basename(path):
                self.rfile.read()  # until the client goes
                return
            try:
                answer = clamd_scan(path)
            except OSError as e:
                self.wfile.write(b"451 Scanner unavailable: " + str(e).encode() + b"\r\n")
                continue
            if answer.endswith(" FOUND"):
                name = answer[:-6].rsplit(": ", 1)[-1]
                self.wfile.write(b"403-Scan result\r\n403 File infected: " + name.encode() + b"\r\n")
            elif answer.endswith(" OK"):
                self.wfile.write(b"200 OK\r\n")
            else:
                self.wfile.write(b"451 " + answer.encode("utf-8", "replace")[:200] + b"\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("PORT %d" % srv.server_address[1], flush=True)
    sys.stdin.read()
    srv.shutdown()


if __name__ == "__main__":
    main()
