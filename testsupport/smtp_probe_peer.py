#!/usr/bin/python3
"""SMTP peers for the tests of the probe of distributed domains.

  smtp_probe_peer.py LOG MODE [options]

Listens on 127.0.0.1 at a free port, prints "PORT <n>" on a line of its own
and serves until its standard input closes. Every line a client sends is
appended to the file LOG (one per line, "CONNECT" for each connection).

MODE "aiosmtpd": a real SMTP server (python3-aiosmtpd) whose answers to
RCPT and VRFY come from --answer ADDRESS=CODE options (default 550);
--tls CERT KEY offers STARTTLS with that certificate.
Hostile modes (a plain socket server): "silent" (accepts and says nothing),
"endless" (a greeting line without end), "manylines" (a greeting of
endless continuation lines), "badgreeting" (554), "garbage" (a greeting
with no reply code), "dropafterehlo" (closes after EHLO).
"""
import socketserver
import sys
import threading

sys.dont_write_bytecode = True  # nothing written into the checkout
from free_port import start_controller  # noqa: E402


def log_line(path, text):
    with open(path, "a", encoding="latin-1") as f:
        f.write(text + "\n")


def run_aiosmtpd(log, answers, tls):
    import asyncio
    import ssl
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            code = answers.get(address.lower(), "550")
            if code.startswith("2"):
                envelope.rcpt_tos.append(address)
                return "250 OK"
            return code + " answer for " + address

        async def handle_VRFY(self, server, session, envelope, address):
            code = answers.get(address.lower(), "550")
            return code + " answer for " + address

    class LoggingController(Controller):
        def factory(self):
            kw = dict(hostname="peer.test", ident="peer")
            if tls:
                ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
                ctx.load_cert_chain(tls[0], tls[1])
                kw["tls_context"] = ctx
            return SMTP(self.handler, **kw)

    # Commands are logged as they arrive through a wrapped reader.
    orig = SMTP._handle_client

    async def logged_client(self):
        log_line(log, "CONNECT")
        reader = self._reader
        orig_readuntil = reader.readuntil

        async def readuntil(separator=b"\n"):
            data = await orig_readuntil(separator)
            log_line(log, data.decode("latin-1").rstrip("\r\n"))
            return data

        reader.readuntil = readuntil
        return await orig(self)

    SMTP._handle_client = logged_client

    controller, port = start_controller(lambda p: LoggingController(Handler(), hostname="127.0.0.1", port=p))
    print("PORT %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()


def run_hostile(log, mode):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            log_line(log, "CONNECT")
            s = self.request
            s.settimeout(30)
            try:
                if mode == "silent":
                    s.recv(1024)
                elif mode == "endless":
                    s.sendall(b"220 ")
                    chunk = b"x" * 4096
                    for _ in range(4096):
                        s.sendall(chunk)
                elif mode == "manylines":
                    for i in range(100000):
                        s.sendall(b"220-line %d\r\n" % i)
                elif mode == "badgreeting":
                    s.sendall(b"554 go away\r\n")
                    self.read_lines(s)
                elif mode == "garbage":
                    s.sendall(b"hello there\r\nno codes here\r\n")
                    self.read_lines(s)
                elif mode == "dropafterehlo":
                    s.sendall(b"220 peer\r\n")
                    data = s.recv(1024)
                    log_line(log, data.decode("latin-1").rstrip("\r\n"))
            except OSError:
                pass

        def read_lines(self, s):
            buf = b""
            while True:
                data = s.recv(1024)
                if not data:
                    return
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    log_line(log, line.decode("latin-1").rstrip("\r"))
                    if line.upper().startswith(b"QUIT"):
                        s.sendall(b"221 bye\r\n")
                        return
                    s.sendall(b"250 ok\r\n")

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


def main():
    log, mode = sys.argv[1], sys.argv[2]
    answers, tls = {}, None
    args = sys.argv[3:]
    while args:
        opt = args.pop(0)
        if opt == "--answer":
            addr, code = args.pop(0).split("=", 1)
            answers[addr.lower()] = code
        elif opt == "--tls":
            tls = (args.pop(0), args.pop(0))
    open(log, "a").close()
    if mode == "aiosmtpd":
        run_aiosmtpd(log, answers, tls)
    else:
        run_hostile(log, mode)


if __name__ == "__main__":
    main()
