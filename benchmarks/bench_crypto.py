"""AES-256-GCM: the native encryptor (OpenSSL, base64 and text conversion in
C++) against the same encryptor written in Python over the `cryptography`
package, side by side; and the bare primitives (sealing bytes). Webhook
signatures: native HMAC-SHA-256 against the same functions over Python's
`hmac`.

Run: PYTHONPATH=src:build/dev python3 benchmarks/bench_crypto.py [--quick]
Prints the median time per call of each and the ratio Python / native.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import os
import statistics
import sys
import time
import timeit

from cryptography.hazmat.primitives.ciphers.aead import AESGCM as ReferenceAESGCM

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


SIZES = [("32 B", 32), ("1 KiB", 1024), ("64 KiB", 64 * 1024), ("1 MiB", 1024 * 1024)]


def median_per_call(fn, number, repeat):
    timer = timeit.Timer(fn)
    return statistics.median(t / number for t in timer.repeat(repeat=repeat, number=number))


def fmt(seconds):
    return f"{seconds * 1e6:9.2f} µs"


def compare(name, fast, slow, number, repeat):
    # interleave the two so that both see the same machine load
    a, b = [], []
    for _ in range(3):
        a.append(median_per_call(fast, number, repeat))
        b.append(median_per_call(slow, number, repeat))
    t_native, t_python = statistics.median(a), statistics.median(b)
    print(f"{name:28} {fmt(t_native)} {fmt(t_python):>13} {t_python / t_native:6.2f}x")


def hmac_rows(quick):
    secret, timestamp = "whsec-benchmark", str(int(time.time()))
    print(f"\n{'case':28} {'native':>12} {'python hmac':>13} {'ratio':>7}")
    for label, size in SIZES:
        payload = os.urandom(size)
        number = max(1, (200 if quick else 2000) * 1024 // max(size, 1024))
        repeat = 5 if quick else 15
        signature = webhook_signature.generate_webhook_signature_with_timestamp(payload, secret, timestamp)
        assert signature == python_sign(payload, secret, timestamp)
        assert webhook_signature.verify_webhook_signature_with_timestamp(payload, secret, signature, timestamp)
        assert python_verify(payload, secret, signature, timestamp)
        compare("sign, " + label,
                lambda: webhook_signature.generate_webhook_signature_with_timestamp(payload, secret, timestamp),
                lambda: python_sign(payload, secret, timestamp), number, repeat)
        compare("verify, " + label,
                lambda: webhook_signature.verify_webhook_signature_with_timestamp(payload, secret, signature,
                                                                                  timestamp),
                lambda: python_verify(payload, secret, signature, timestamp), number, repeat)


def main():
    quick = "--quick" in sys.argv
    native, python = AESGCMEncryptor(KEY), PythonAESGCMEncryptor(KEY)
    native_primitive, python_primitive = AESGCM(KEY), ReferenceAESGCM(KEY)
    nonce = os.urandom(12)
    print(f"{'case':28} {'native':>12} {'cryptography':>13} {'ratio':>7}")
    for label, size in SIZES:
        text = ("ab cdé " * (size // 8 + 1))[: size - size // 8]  # about `size` UTF-8 bytes, some non-ASCII
        data = text.encode()
        number = max(1, (200 if quick else 2000) * 1024 // max(size, 1024))
        repeat = 5 if quick else 15
        stored = native.encrypt(text)
        assert python.decrypt(stored) == text and native.decrypt(python.encrypt(text)) == text
        rows = [
            ("encrypt", lambda: native.encrypt(text), lambda: python.encrypt(text)),
            ("decrypt", lambda: native.decrypt(stored), lambda: python.decrypt(stored)),
            ("primitive seal", lambda: native_primitive.encrypt(nonce, data, None),
             lambda: python_primitive.encrypt(nonce, data, None)),
        ]
        for name, fast, slow in rows:
            compare(name + ", " + label, fast, slow, number, repeat)
    hmac_rows(quick)


if __name__ == "__main__":
    main()
