"""AES-256-GCM: the native encryptor against what a user would write instead
(the same stored form over the `cryptography` package and the standard
library), on a fresh text per call, and against the machine's ceiling
(`openssl speed -evp aes-256-gcm`, one thread, measured before and after) and
the bare cipher call on bytes timed in the same rounds. Also the bare primitives
sealing bytes, the event loop during a store's create of encrypted chunks, and
webhook signatures against Python's `hmac`.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_crypto.py [--quick] [--rounds N]
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import os
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM as ReferenceAESGCM
from harness import Bench

from vorn_core.schema import Chunk
from vorn_datastore.data_store.in_memory import InMemoryDataStore
from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCM
from vorn_datastore.signature import webhook_signature

KEY = os.urandom(32)


class PythonAESGCMEncryptor:
    """The same stored form, written with cryptography and the standard library."""

    def __init__(self, key: bytes):
        self.aesgcm = ReferenceAESGCM(key)

    def encrypt(self, plaintext: str) -> str:
        nonce = os.urandom(12)
        return base64.b64encode(nonce + self.aesgcm.encrypt(nonce, plaintext.encode("utf-8"), None)).decode("utf-8")

    def decrypt(self, ciphertext: str) -> str:
        raw = base64.b64decode(ciphertext)
        return self.aesgcm.decrypt(raw[:12], raw[12:], None).decode("utf-8")


def python_sign(payload, secret, timestamp):
    body = payload.encode("utf-8") if isinstance(payload, str) else payload
    message = f"{timestamp}.".encode("utf-8") + body
    return hmac.new(secret.encode("utf-8"), message, hashlib.sha256).hexdigest()


def python_verify(payload, secret, received_signature, timestamp, tolerance_seconds=300):
    try:
        if abs(int(time.time()) - int(timestamp)) > tolerance_seconds:
            return False
    except (ValueError, TypeError):
        return False
    return hmac.compare_digest(python_sign(payload, secret, timestamp), received_signature)


KIB = 1024
SIZES = [("32 B", 32), ("1 KiB", KIB), ("64 KiB", 64 * KIB), ("1 MiB", KIB * KIB)]
TEXTS = {
    "ASCII": "The quick brown fox jumps over the lazy dog; data stores keep chunks. ",
    "non-ASCII": "ab cdé Straße naïve ΟΔΟΣ ",  # Latin-1 and Greek: two-byte UTF-8
    "CJK": "データストアは文書の断片を保存します。検索、",  # three-byte UTF-8
    "emoji": "ok 😀🎉 𝄞 ",  # four-byte UTF-8 in a str of four-byte characters
}


def text_of(kind: str, size: int) -> str:
    """About `size` UTF-8 bytes of the kind's text."""
    unit = TEXTS[kind]
    text = unit * (size // len(unit.encode()) + 1)
    while len(text.encode()) > size:
        text = text[: max(len(text) - max(1, (len(text.encode()) - size) // 2), 0)]
    return text


def fresh_copy(text: str):
    """A maker of new str objects equal to `text`, with no cached UTF-8 form."""
    head, tail = text[:-1], text[-1:]
    return lambda: head + tail


def encryptor_rows(bench: Bench, ceiling: float) -> None:
    native, python = AESGCMEncryptor(KEY), PythonAESGCMEncryptor(KEY)
    bare = ReferenceAESGCM(KEY)
    nonce = os.urandom(12)
    for kind in TEXTS:
        cases = []
        for label, size in SIZES:
            text = text_of(kind, size)
            stored = native.encrypt(text)
            assert python.decrypt(stored) == text and native.decrypt(python.encrypt(text)) == text
            nbytes = len(text.encode())
            enc_variants = {"native": native.encrypt, "cryptography": python.encrypt}
            dec_variants = {"native": native.decrypt, "cryptography": python.decrypt}
            if size >= 64 * KIB:
                # The bare cipher call on bytes of the same size (OpenSSL's
                # EVP AES-GCM, as `openssl speed` runs it, plus its result),
                # timed in the same rounds: a ceiling the machine's load hits
                # alike.
                data = text.encode()
                sealed = bare.encrypt(nonce, data, None)
                enc_variants["bare cipher"] = lambda _, data=data: bare.encrypt(nonce, data, None)
                dec_variants["bare cipher"] = lambda _, sealed=sealed: bare.decrypt(nonce, sealed, None)
            enc = bench.compare(f"encrypt, {label}", enc_variants, fresh=fresh_copy(text), size=nbytes)
            dec = bench.compare(f"decrypt, {label}", dec_variants, fresh=fresh_copy(stored), size=nbytes)
            cases += [enc, dec]
            if size == KIB:
                bench.target(f"encrypt 1 KiB {kind}: cryptography / native", enc.ratio("cryptography", "native"),
                             at_least=2.0)
                bench.target(f"decrypt 1 KiB {kind}: cryptography / native", dec.ratio("cryptography", "native"),
                             at_least=2.0)
            if size >= 64 * KIB:
                for case in (enc, dec):
                    bench.target(f"{case.name} {kind}: native / openssl ceiling", case.share_of("native", ceiling),
                                 at_least=0.7)
                    bench.target(f"{case.name} {kind}: native / bare cipher, same rounds",
                                 case.ratio("bare cipher", "native"), at_least=0.7)
        bench.note(f"## Encryptor, {kind} text, fresh str per call\n")
        bench.table(cases, baseline="native", rate=True, ceiling=ceiling)


def alone_rows(bench: Bench, ceiling: float) -> None:
    """The native encryptor with no other variant between its calls: the
    allocator then hands each large result the memory of the previous one."""
    native = AESGCMEncryptor(KEY)
    cases = []
    for label, size in SIZES[2:]:
        text = text_of("ASCII", size)
        stored = native.encrypt(text)
        cases.append(bench.compare(f"encrypt, {label}", {"native": native.encrypt}, fresh=fresh_copy(text), size=size))
        cases.append(bench.compare(f"decrypt, {label}", {"native": native.decrypt}, fresh=fresh_copy(stored),
                                   size=size))
    bench.note("## Encryptor alone, ASCII text, fresh str per call\n")
    bench.table(cases, baseline="native", rate=True, ceiling=ceiling)


async def loop_stall(create) -> tuple[float, float]:
    """The longest gap between turns of a ticking task while `create` runs
    in another task, and the create's own time (seconds)."""
    longest, done = 0.0, False

    async def tick():
        nonlocal longest
        last = time.perf_counter()
        while not done:
            await asyncio.sleep(0)
            now = time.perf_counter()
            longest, last = max(longest, now - last), now

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0)
    start = time.perf_counter()
    await create()
    took = time.perf_counter() - start
    done = True
    await ticker
    return longest, took


def stall_rows(bench: Bench) -> None:
    """The event loop while a store's create encrypts 1,000 chunks of 1 KiB
    (content encrypted, in-memory full-text store): the longest stall other
    tasks see, against the create's whole time."""
    rows = []
    for label, kind, encrypted in (("ASCII", "ASCII", True), ("CJK", "CJK", True),
                                   ("ASCII, not encrypted", "ASCII", False)):
        text = text_of(kind, KIB)
        stalls, totals = [], []
        for _ in range(3 if bench.quick else 11):
            store = InMemoryDataStore()
            if encrypted:
                store.with_encryption(AESGCMEncryptor(KEY), ["content"])
            fulltext = store.with_fulltext().fulltext
            chunks = [Chunk(id=str(i), content=text[:-1] + text[-1:]) for i in range(1000)]
            stall, took = asyncio.run(loop_stall(lambda: fulltext.create(chunks)))
            stalls.append(stall)
            totals.append(took)
        stalls.sort()
        totals.sort()
        rows.append(f"| create 1,000 x 1 KiB, {label} | {stalls[len(stalls) // 2] * 1e3:.2f} ms "
                    f"| {totals[len(totals) // 2] * 1e3:.2f} ms |")
    bench.note("## Event loop during a create of encrypted chunks (medians)\n\n"
               "| case | longest loop stall | create |\n|---|---|---|\n" + "\n".join(rows) + "\n")


def primitive_rows(bench: Bench) -> None:
    native, python = AESGCM(KEY), ReferenceAESGCM(KEY)
    nonce = os.urandom(12)
    cases = []
    for label, size in SIZES:
        data = os.urandom(size)
        assert native.encrypt(nonce, data, None) == python.encrypt(nonce, data, None)
        cases.append(bench.compare(f"seal, {label}", {"native": lambda: native.encrypt(nonce, data, None),
                                                      "cryptography": lambda: python.encrypt(nonce, data, None)},
                                   size=size))
    bench.note("## Bare primitive sealing bytes\n")
    bench.table(cases, baseline="native", rate=True)


def hmac_rows(bench: Bench) -> None:
    secret, timestamp = "whsec-benchmark", str(int(time.time()))
    gen = webhook_signature.generate_webhook_signature_with_timestamp
    ver = webhook_signature.verify_webhook_signature_with_timestamp
    cases = []
    for label, size in SIZES:
        payload = os.urandom(size)
        signature = gen(payload, secret, timestamp)
        assert signature == python_sign(payload, secret, timestamp)
        assert ver(payload, secret, signature, timestamp) and python_verify(payload, secret, signature, timestamp)
        cases.append(bench.compare(f"sign, {label}", {"native": lambda: gen(payload, secret, timestamp),
                                                      "python hmac": lambda: python_sign(payload, secret, timestamp)}))
        cases.append(bench.compare(f"verify, {label}", {
            "native": lambda: ver(payload, secret, signature, timestamp),
            "python hmac": lambda: python_verify(payload, secret, signature, timestamp)}))
    bench.note("## Webhook signatures (HMAC-SHA-256)\n")
    bench.table(cases, baseline="native")


def main():
    bench = Bench("AES-256-GCM encryptor and webhook signatures", libraries=["cryptography"])
    ceiling = bench.openssl()
    encryptor_rows(bench, ceiling)
    alone_rows(bench, ceiling)
    bench.openssl()  # again: how far the machine's load moved during the runs
    stall_rows(bench)
    primitive_rows(bench)
    hmac_rows(bench)
    bench.finish()


if __name__ == "__main__":
    main()
