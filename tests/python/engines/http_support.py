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

    `answers` maps a method ("GET", "LIST", ...) to its (status, body), or to
    (status, body, headers) for answers with headers of their own (a
    "Location"). Yields the base URL and the list of (method, headers) of
    every request received.
    """
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            seen.append((self.command, dict(self.headers)))
            status, body, *extra = answers[self.command]
            self.send_response(status)
            for name, value in (extra[0] if extra else {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    for method in answers:
        setattr(Handler, f"do_{method}", Handler.answer)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", seen
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@contextlib.contextmanager
def trickling_server(interval=0.05, lasting=8.0):
    """A loopback HTTP server that answers every request a byte at a time:
    each wait for the next byte is short, the whole answer takes `lasting`
    seconds. Yields the base URL."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.1)
    stop = threading.Event()

    def trickle(connection):
        with connection:
            connection.settimeout(1)
            try:
                connection.recv(65536)
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Slow: " + b"." * int(lasting / interval)
                for i in range(len(answer)):
                    if stop.wait(interval):
                        return
                    connection.sendall(answer[i:i + 1])
                connection.sendall(b"\r\n\r\n{}")
            except OSError:
                pass  # the client gave up

    def serve():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=trickle, args=(connection,), daemon=True).start()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        stop.set()
        thread.join()
        listener.close()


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


UPDATE_BY_QUERY_OK = {"took": 1, "timed_out": False, "total": 2, "updated": 2, "failures": []}


def elastic_node_answers(index, hit_ids=("c3", "c1"), update_by_query=UPDATE_BY_QUERY_OK):
    """`answer(method, path)` for `elastic_recorder` as a node answers the
    writes: update and delete by query, bulk, refresh, and a search finding
    `hit_ids` in `index`."""
    search = {"took": 1, "timed_out": False,
              "hits": {"total": {"value": len(hit_ids), "relation": "eq"}, "max_score": None,
                       "hits": [{"_index": index, "_id": i, "_score": None} for i in hit_ids]}}

    def answer(method, path):
        if path.endswith("/_update_by_query"):
            return 200, update_by_query
        if path.endswith("/_delete_by_query"):
            return 200, {"took": 1, "timed_out": False, "deleted": 2, "failures": []}
        if path.endswith("/_search"):
            return 200, search
        if path == "/_bulk":
            return 200, {"took": 1, "errors": False, "items": []}
        return 200, {"_shards": {"total": 1, "successful": 1, "failed": 0}}

    return answer


def recorded_body(raw):
    """A recorded request body as JSON: one object, or a list for NDJSON (bulk)."""
    import json

    if not raw:
        return None
    lines = raw.decode().strip().split("\n")
    return json.loads(lines[0]) if len(lines) == 1 else [json.loads(line) for line in lines]
