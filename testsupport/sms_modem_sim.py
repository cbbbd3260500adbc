#!/usr/bin/python3
"""A GSM modem of the tests' own, on the far end of a pseudo-terminal pair.

Usage: sms_modem_sim.py FOLDER
socat makes the pair FOLDER/modem (this end) and FOLDER/tty (the driver's
end). Prints "READY <FOLDER/tty>" once the pair is there, then speaks the AT
commands of 3GPP TS 27.005 in PDU mode on FOLDER/modem and takes control
lines on standard input, each answered by one line on standard output:
  store HEX            a message on the SIM (a DELIVER PDU) -> "OK <index>"
  deliver JSON         a message written by python3-gammu put on the SIM: JSON
                       is a request of sms_pdu_gammu.py ("encode" or, for a
                       concatenated message, "encodelong"; layout Deliver
                       unless given) -> "OK <index> <index>..." in part order
  mode NAME            normal | silent (answers nothing) | half (answers the
                       first bytes of each reply only) | cmserror (a submit
                       is answered "+CMS ERROR: 500") | noprompt (no ">"
                       after AT+CMGS) | cmgferror (AT+CMGF=0 answers ERROR)
                       -> "OK"
  pin PIN              the SIM asks for this PIN -> "OK"
  commands             the command lines received so far -> JSON list
  sent                 the PDUs submitted so far -> JSON list
  stored               the indices on the SIM -> JSON list
  quit                 ends
Every reply starts with CR LF as a modem's does; the echo of a command is on
until ATE0.
"""
import json
import os
import select
import subprocess
import sys
import time

CR, LF, CTRLZ, ESC = b'\r', b'\n', b'\x1a', b'\x1b'


class Modem:
    def __init__(self, fd):
        self.fd = fd
        self.buf = b''
        self.mode = 'normal'
        self.echo = True
        self.pdu_mode = False
        self.pin = ''
        self.unlocked = True
        self.sim = {}
        self.next_index = 1
        self.commands = []
        self.sent = []
        self.awaiting_pdu = None  # announced length while in message input
        self.mr = 0

    def write(self, data):
        if self.mode == 'silent':
            return
        if self.mode == 'half' and len(data) > 3:
            data = data[:3]
        os.write(self.fd, data)

    def reply(self, *lines, final='OK'):
        out = b''
        for l in lines:
            out += b'\r\n' + l.encode() + b'\r\n'
        out += b'\r\n' + final.encode() + b'\r\n'
        self.write(out)

    def feed(self, data):
        self.buf += data
        while True:
            if self.awaiting_pdu is not None:
                for end in (CTRLZ, ESC):
                    pos = self.buf.find(end)
                    if pos >= 0:
                        break
                else:
                    return
                pdu = self.buf[:pos].decode('latin-1').strip()
                self.buf = self.buf[pos + 1:]
                announced = self.awaiting_pdu
                self.awaiting_pdu = None
                if end == ESC:
                    self.reply(final='OK')
                    continue
                self.submit(pdu, announced)
                continue
            pos = self.buf.find(CR)
            if pos < 0:
                return
            line = self.buf[:pos].decode('latin-1')
            self.buf = self.buf[pos + 1:]
            if self.buf.startswith(LF):
                self.buf = self.buf[1:]
            line = line.strip(CTRLZ.decode() + ' \n')
            if not line:
                continue
            self.commands.append(line)
            if self.echo and self.mode != 'silent':
                os.write(self.fd, line.encode('latin-1') + CR)
            self.command(line)

    def submit(self, pdu, announced):
        self.sent.append(pdu)
        if self.mode == 'cmserror':
            self.write(b'\r\n+CMS ERROR: 500\r\n')
            return
        if len(pdu) % 2 or len(pdu) // 2 - 1 != announced:
            self.write(b'\r\n+CMS ERROR: 304\r\n')
            return
        self.mr = (self.mr + 1) % 256
        self.reply('+CMGS: %d' % self.mr)

    def command(self, line):
        up = line.upper()
        if up == 'AT':
            self.reply()
        elif up == 'ATE0':
            self.echo = False
            self.reply()
        elif up == 'AT+CPIN?':
            self.reply('+CPIN: READY' if self.unlocked else '+CPIN: SIM PIN')
        elif up.startswith('AT+CPIN='):
            given = line[8:].strip('"')
            if given == self.pin:
                self.unlocked = True
                self.reply()
            else:
                self.write(b'\r\n+CME ERROR: 16\r\n')
        elif not self.unlocked:
            self.write(b'\r\n+CME ERROR: 11\r\n')
        elif up.startswith('AT+CSCA='):
            self.reply()
        elif up == 'AT+CMGF=0':
            if self.mode == 'cmgferror':
                self.reply(final='ERROR')
            else:
                self.pdu_mode = True
                self.reply()
        elif up.startswith('AT+CPMS='):
            n = len(self.sim)
            self.reply('+CPMS: %d,30,%d,30,%d,30' % (n, n, n))
        elif up == 'AT+CSMS=0':
            self.reply('+CSMS: 1,1,1')
        elif up.startswith('AT+CMGS=') and self.pdu_mode:
            try:
                announced = int(line[8:])
            except ValueError:
                self.reply(final='ERROR')
                return
            if self.mode == 'noprompt':
                return
            self.awaiting_pdu = announced
            self.write(b'\r\n> ')
        elif up == 'AT+CMGL=4' and self.pdu_mode:
            out = []
            for idx in sorted(self.sim):
                pdu = self.sim[idx]
                smsc_len = int(pdu[:2], 16)
                out.append('+CMGL: %d,0,,%d' % (idx, len(pdu) // 2 - 1 - smsc_len))
                out.append(pdu)
            body = b''.join(b'\r\n' + l.encode() for l in out)
            self.write(body + (b'\r\n' if out else b'') + b'\r\nOK\r\n')
        elif up.startswith('AT+CMGD='):
            try:
                idx = int(line[8:].split(',')[0])
            except ValueError:
                idx = -1
            if idx in self.sim:
                del self.sim[idx]
                self.reply()
            else:
                self.write(b'\r\n+CMS ERROR: 321\r\n')
        else:
            self.reply(final='ERROR')

    def control(self, line):
        words = line.split(None, 1)
        if not words:
            return ''
        cmd, arg = words[0], (words[1] if len(words) > 1 else '')
        if cmd == 'store':
            idx = self.next_index
            self.next_index += 1
            self.sim[idx] = arg.strip()
            return 'OK %d' % idx
        if cmd == 'deliver':
            import sms_pdu_gammu
            req = json.loads(arg)
            req.setdefault('layout', 'Deliver')
            req.setdefault('smsc', '+491710760000')
            req.setdefault('datetime', '2024-03-05T14:07:09')
            out = {'encode': sms_pdu_gammu.encode, 'encodelong': sms_pdu_gammu.encodelong}[req.get('op', 'encode')](req)
            indices = []
            for pdu in out.get('pdus', [out.get('pdu')]):
                indices.append(str(self.next_index))
                self.sim[self.next_index] = pdu
                self.next_index += 1
            return 'OK ' + ' '.join(indices)
        if cmd == 'mode':
            self.mode = arg.strip()
            return 'OK'
        if cmd == 'pin':
            self.pin = arg.strip()
            self.unlocked = False
            return 'OK'
        if cmd == 'commands':
            return json.dumps(self.commands)
        if cmd == 'sent':
            return json.dumps(self.sent)
        if cmd == 'stored':
            return json.dumps(sorted(self.sim))
        return 'ERROR unknown control ' + cmd


def main():
    folder = sys.argv[1]
    modem_link, tty_link = os.path.join(folder, 'modem'), os.path.join(folder, 'tty')
    socat = subprocess.Popen(['socat', 'pty,raw,echo=0,link=' + modem_link,
                              'pty,raw,echo=0,link=' + tty_link],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and not (os.path.exists(modem_link) and os.path.exists(tty_link)):
            time.sleep(0.02)
        fd = os.open(modem_link, os.O_RDWR | os.O_NOCTTY)
        modem = Modem(fd)
        print('READY ' + tty_link, flush=True)
        stdin = sys.stdin.fileno()
        pending = b''
        while True:
            r, _, _ = select.select([fd, stdin], [], [], 1.0)
            if socat.poll() is not None:
                break
            if fd in r:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b''
                if data:
                    modem.feed(data)
            if stdin in r:
                data = os.read(stdin, 4096)
                if not data:
                    break
                pending += data
                while b'\n' in pending:
                    line, pending = pending.split(b'\n', 1)
                    line = line.decode().strip()
                    if line == 'quit':
                        return
                    try:
                        answer = modem.control(line)
                    except Exception as e:  # every control line answers
                        answer = 'ERROR %s: %s' % (type(e).__name__, e)
                    print(answer, flush=True)
    finally:
        socat.terminate()
        try:
            socat.wait(5)
        except subprocess.TimeoutExpired:
            socat.kill()
            socat.wait()


if __name__ == '__main__':
    main()
