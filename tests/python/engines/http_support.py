"""HTTP helpers for tests of clients that speak to a server over requests."""

import contextlib
import http.server
import socket
import threading


def recorded(client):
    """The prepared requests `client.session` sends from now on."""
    sent = []
    client.session.hooks["response"].append(lambda reply, *args, **kwargs: sent.append(reply.request))
    return sent


def free_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def loopback_server(answers):
    """A loopback HTTP server for answers a real server never gives.

    `answers` maps a method ("GET", "LIST", ...) to its (status, body). Yields
    the base URL and the list of (method, headers) of every request received.
    """
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            seen.append((self.command, dict(self.headers)))
            status, body = answers[self.command]
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    for method in answers:
        setattr(Handler, f"do_{method}", Handler.answer)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", seen
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
