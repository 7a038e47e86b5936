"""A TCP proxy on loopback in front of a relay, for tests that break what passes between a
program and the relay: every connection accepted is passed on to a new connection to the relay,
each direction pumped by a thread of its own that the test's proxy writes (up: towards the
relay, down: towards the program)."""

import socket
import threading


def shut(*sockets):
    """Shuts both directions of each socket, so that a thread blocked reading it wakes."""
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class LoopbackProxy:
    def __init__(self, relay_port):
        self.relay_port = relay_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.sockets = []  # every socket of every connection passed on
        threading.Thread(target=self._accept, daemon=True).start()

    def new_state(self):
        """What the two pumps of one connection share."""
        return {}

    def up(self, client, upstream, state):
        raise NotImplementedError

    def down(self, upstream, client, state):
        raise NotImplementedError

    def close(self):
        """Takes no more connections; those passed on stay."""
        self.listener.close()

    def stop(self):
        """Takes no more connections and closes every one passed on."""
        for s in [self.listener] + self.sockets:
            try:
                s.close()
            except OSError:
                pass

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.relay_port))
            except OSError:
                client.close()
                continue
            self.sockets += [client, upstream]
            state = self.new_state()
            threading.Thread(target=self.up, args=(client, upstream, state), daemon=True).start()
            threading.Thread(target=self.down, args=(upstream, client, state),
                             daemon=True).start()
