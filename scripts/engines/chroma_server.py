"""Runs Chroma's server for the tests, behind a token check.

    python3 chroma_server.py --data-dir DIR --port PORT --backend-port PORT2 --token-file FILE

Starts `chroma run` (the server of the chromadb package) on
127.0.0.1:PORT2 and serves 127.0.0.1:PORT in front of it: a request passes
only when the header X-Chroma-Token holds the token, as on a Chroma server
configured with token authentication; the heartbeat, version and pre-flight
routes stay open, as there. A refused request gets 403 with the body
{"error": "AuthError", "message": "Forbidden"}, which the Python client turns
into `ChromaAuthError`.

The package's own server has no authentication, and its older FastAPI
application (which has) fails on reads that return embeddings, so the check
sits in front of the real server instead. Stops both on SIGTERM or SIGINT.
"""

import argparse
import asyncio
import hmac
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time

import httpx
import uvicorn

TOKEN_HEADER = b"x-chroma-token"
OPEN_PATHS = {"/api/v2/heartbeat", "/api/v2/version", "/api/v2/pre-flight-checks",
              "/api/v1/heartbeat", "/api/v1/version", "/api/v1/pre-flight-checks"}
HOP_HEADERS = {b"connection", b"keep-alive", b"transfer-encoding", b"te", b"trailer",
               b"upgrade", b"proxy-authorization", b"proxy-authenticate", b"host",
               b"content-length"}
FORBIDDEN = json.dumps({"error": "AuthError", "message": "Forbidden"}).encode()


def make_app(token: str, backend: str):
    expected = token.encode()
    state = {}

    async def respond(send, status, headers, body):
        await send({"type": "http.response.start", "status": status, "headers": headers})
        await send({"type": "http.response.body", "body": body})

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    state["client"] = httpx.AsyncClient(base_url=backend, timeout=300.0)
                    await send({"type": "lifespan.startup.complete"})
                elif message["type"] == "lifespan.shutdown":
                    await state["client"].aclose()
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        if scope["type"] != "http":
            return
        headers = scope["headers"]
        sent = next((value for name, value in headers if name == TOKEN_HEADER), b"")
        if scope["path"] not in OPEN_PATHS and not hmac.compare_digest(sent.strip(), expected):
            await respond(send, 403, [(b"content-type", b"application/json")], FORBIDDEN)
            return
        body = bytearray()
        while True:
            message = await receive()
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        target = scope["raw_path"].decode("latin-1")
        if scope["query_string"]:
            target += "?" + scope["query_string"].decode("latin-1")
        forwarded = [(name, value) for name, value in headers if name not in HOP_HEADERS]
        try:
            upstream = await state["client"].request(scope["method"], target, headers=forwarded,
                                                     content=bytes(body))
        except httpx.HTTPError as exc:
            message = json.dumps({"error": "ProxyError", "message": str(exc)}).encode()
            await respond(send, 502, [(b"content-type", b"application/json")], message)
            return
        out = [(name.lower(), value) for name, value in upstream.headers.raw
               if name.lower() not in HOP_HEADERS]
        await respond(send, upstream.status_code, out, upstream.content)

    return app


def wait_for_port(port: int, process: subprocess.Popen, limit: float) -> None:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"chroma run exited with status {process.returncode}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise SystemExit(f"chroma run did not listen on 127.0.0.1:{port} within {limit}s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--backend-port", type=int, required=True)
    parser.add_argument("--token-file", required=True)
    args = parser.parse_args()
    token = pathlib.Path(args.token_file).read_text().strip()
    if not token:
        parser.error("the token file is empty")

    chroma = os.path.join(os.path.dirname(sys.executable), "chroma")
    if not os.access(chroma, os.X_OK):
        chroma = shutil.which("chroma") or sys.exit("the chroma command of chromadb is not installed")
    backend = subprocess.Popen(
        [chroma, "run", "--path", args.data_dir, "--host", "127.0.0.1", "--port", str(args.backend_port)],
        stdin=subprocess.DEVNULL)
    try:
        wait_for_port(args.backend_port, backend, 60)
        config = uvicorn.Config(make_app(token, f"http://127.0.0.1:{args.backend_port}"),
                                host="127.0.0.1", port=args.port, log_level="warning",
                                access_log=False, lifespan="on")
        server = uvicorn.Server(config)

        async def serve():
            # uvicorn stops on SIGTERM or SIGINT; so does the proxy when
            # the server behind it ends.
            watcher = asyncio.get_running_loop().run_in_executor(None, backend.wait)
            watcher.add_done_callback(lambda _: setattr(server, "should_exit", True))
            try:
                await server.serve()
            finally:
                backend.terminate()

        # uvicorn re-raises a signal it caught once it has stopped: with these
        # handlers in place that returns here, and the backend is stopped below.
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: None)
        asyncio.run(serve())
    finally:
        backend.terminate()
        try:
            backend.wait(10)
        except subprocess.TimeoutExpired:
            backend.kill()


if __name__ == "__main__":
    main()
