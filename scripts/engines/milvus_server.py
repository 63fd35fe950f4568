"""Runs milvus-lite's Milvus-protocol gRPC server for the tests.

    python3 milvus_server.py --data-dir DIR --port PORT --token-file FILE

It serves milvus-lite's own servicer on 127.0.0.1 and adds the two things its
stock server (`milvus-lite server`) leaves out and the tests need:

- token authentication: every call must carry the header "authorization"
  holding the base64 form of the token (what pymilvus sends for `token=`);
  other calls fail with UNAUTHENTICATED, as on a Milvus server with
  authorization enabled;
- `AllocTimestamp`, which pymilvus's asynchronous `create_index` calls while
  it waits for the index (milvus-lite builds indexes at once, so any
  increasing hybrid timestamp will do).

Everything else (storage, indexes, search, functions) is milvus-lite's.
Stops cleanly on SIGTERM or SIGINT.
"""

import argparse
import base64
import hmac
import pathlib
import signal
import threading
import time
from concurrent import futures

import grpc
from milvus_lite.adapter.grpc.servicer import MilvusServicer
from milvus_lite.db import MilvusLite
from pymilvus.grpc_gen import common_pb2, milvus_pb2, milvus_pb2_grpc

MAX_MESSAGE_SIZE = 256 * 1024 * 1024  # as Milvus standalone
LOGICAL_BITS = 18  # a Milvus hybrid timestamp: physical milliseconds << 18 | logical


class Servicer(MilvusServicer):
    """milvus-lite's servicer with `AllocTimestamp`."""

    def __init__(self, db):
        super().__init__(db)
        self._ts_lock = threading.Lock()
        self._last_ts = 0

    def AllocTimestamp(self, request, context):
        with self._ts_lock:
            self._last_ts = max(int(time.time() * 1000) << LOGICAL_BITS, self._last_ts + 1)
            ts = self._last_ts
        return milvus_pb2.AllocTimestampResponse(
            status=common_pb2.Status(code=0, reason=""), timestamp=ts)


class TokenCheck(grpc.ServerInterceptor):
    """Lets a call through only with the expected "authorization" header."""

    def __init__(self, token: str):
        self._expected = base64.b64encode(token.encode()).decode()

    def intercept_service(self, continuation, handler_call_details):
        handler = continuation(handler_call_details)
        if handler is None:
            return None
        sent = dict(handler_call_details.invocation_metadata).get("authorization", "")
        if hmac.compare_digest(sent.encode(), self._expected.encode()):
            return handler

        def deny(request, context):
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid token: the call is not authenticated")

        if handler.unary_unary:
            return handler._replace(unary_unary=deny)
        if handler.unary_stream:
            return handler._replace(unary_stream=deny)
        if handler.stream_unary:
            return handler._replace(stream_unary=deny)
        return handler._replace(stream_stream=deny)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token-file", required=True,
                        help="file whose first line is the token clients must send")
    parser.add_argument("--max-workers", type=int, default=10)
    args = parser.parse_args()

    token = pathlib.Path(args.token_file).read_text().strip()
    if not token:
        parser.error("the token file is empty")
    db = MilvusLite(args.data_dir)
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=args.max_workers),
        interceptors=[TokenCheck(token)],
        options=[("grpc.max_receive_message_length", MAX_MESSAGE_SIZE),
                 ("grpc.max_send_message_length", MAX_MESSAGE_SIZE)],
    )
    milvus_pb2_grpc.add_MilvusServiceServicer_to_server(Servicer(db), server)
    address = f"127.0.0.1:{args.port}"
    if server.add_insecure_port(address) != args.port:
        raise SystemExit(f"cannot listen on {address}")

    stopping = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopping.set())
    server.start()
    print(f"milvus-lite serving on {address} (data in {args.data_dir})", flush=True)
    stopping.wait()
    server.stop(grace=2).wait()
    db.close()


if __name__ == "__main__":
    main()
