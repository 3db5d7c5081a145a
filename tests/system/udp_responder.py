"""A scripted DNS peer on a UDP socket: a thread reads each datagram and
sends back what the test's `answer(data)` returns (nothing for None).
Shared by the areas whose tests stand in for a master or a slave."""
import socket
import threading


class UdpResponder:
    def __init__(self, sock, answer):
        self.sock = sock
        self.answer = answer
        # Short reads, so stop() is noticed soon.
        self.sock.settimeout(0.5)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(65535)
            except (socket.timeout, OSError):
                continue
            try:
                out = self.answer_from(data, peer)
            except Exception:  # a datagram the test cannot read: no answer
                continue
            if out is not None:
                self.sock.sendto(out, peer)

    def answer_from(self, data, peer):
        """The answer to data from peer (by default the test's answer)."""
        return self.answer(data)

    def stop(self):
        self.running = False
        self.thread.join(5)
