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


@contextlib.contextmanager
def elastic_recorder(answer):
    """A loopback server that answers as an Elasticsearch node does (JSON and
    the product header its client checks) and records every request.

    `answer(method, path)` gives (status, JSON-able body). Yields the base URL
    and the list of (method, path, query, body bytes) received.
    """
    import json
    import urllib.parse

    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            url = urllib.parse.urlsplit(self.path)
            seen.append((self.command, url.path, url.query, body))
            status, reply = answer(self.command, url.path)
            data = json.dumps(reply).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("X-Elastic-Product", "Elasticsearch")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", seen
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
