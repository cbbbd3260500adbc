# An XMPP client for the server-link tests: logs in to the remote server
# (plain stream on loopback), prints "READY" once its session runs, prints
# "GOT <from> <body>" for each chat message and answers it with
# "reply: <body>"; ends when its standard input closes.
import asyncio
import logging
import sys

import slixmpp


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password):
        super().__init__(jid, password)
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.message)

    async def start(self, event):
        self.send_presence()
        print("READY", flush=True)

    def message(self, msg):
        if msg["type"] not in ("chat", "normal"):
            return
        print("GOT %s %s" % (msg["from"].bare, msg["body"]), flush=True)
        msg.reply("reply: %s" % msg["body"]).send()


def main():
    jid, password, host, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    logging.basicConfig(level=logging.ERROR)
    xmpp = Client(jid, password)
    xmpp["feature_mechanisms"].unencrypted_plain = True
    xmpp.connect((host, port), use_ssl=False, force_starttls=False, disable_starttls=True)
    loop = asyncio.get_event_loop()
    loop.add_reader(sys.stdin, lambda: loop.stop() if not sys.stdin.readline() else None)
    loop.run_forever()


if __name__ == "__main__":
    main()
