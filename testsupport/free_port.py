"""Ports of 127.0.0.1 for the Python test peers that must name their port
before they listen (aiosmtpd's controller). They are taken below the range
the system hands out for the local ends of outgoing connections: in that
range, with many test programs at once, a port found free is often held
again a moment later by a connection's end, or by one waiting out its close,
and the server then cannot listen on it (or another program's server
answers there)."""
import random
import socket


def _free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    """A TCP port of 127.0.0.1 free now."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    first = low - 12000 if low > 13024 else 1024
    for _ in range(200 if first < low else 0):
        port = random.randrange(first, low)
        if _free(port):
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_controller(make, tries=10):
    """make(port) gives an aiosmtpd controller for that port; it is started
    on a free port, again on another when it cannot listen there. Answers
    the started controller and its port."""
    error = None
    for _ in range(tries):
        port = free_port()
        controller = make(port)
        try:
            controller.start()
            return controller, port
        except Exception as e:  # the port was taken meanwhile
            error = e
    raise RuntimeError("no port to listen on: %s" % error)
