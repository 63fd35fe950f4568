"""HMAC-SHA-256 signatures of webhook payloads, with a timestamp against replays.

The signed message is the UTF-8 text of the timestamp, a full stop and the
payload bytes; the key is the UTF-8 secret; a signature is 64 lower-case
hexadecimal characters. The functions keep no state and log nothing.
"""

from typing import TypeAlias

_BytesLike: TypeAlias = bytes | bytearray | memoryview

def _generate_webhook_signature(payload: str | _BytesLike, secret: str) -> str:
    """HMAC-SHA-256 of ``payload`` itself (no timestamp), in lower-case hexadecimal."""

def generate_webhook_signature_with_timestamp(payload: str | bytes, secret: str, timestamp: str) -> str:
    """Sign a webhook payload with a timestamp.

    Returns the lower-case hexadecimal HMAC-SHA-256 of "<timestamp>.<payload>".

    Raises:
        AttributeError: ``secret`` is not text (it has no ``encode``).
        TypeError: ``payload`` is neither text nor bytes-like.
    """

def verify_webhook_signature_with_timestamp(
    payload: str | bytes,
    secret: str,
    received_signature: str,
    timestamp: str,
    tolerance_seconds: int = 300,
) -> bool:
    """Verify a received webhook signature and the freshness of its timestamp.

    The timestamp must be a whole number of seconds within ``tolerance_seconds``
    of the current whole second, in the past or in the future; only then is the
    signature computed over the timestamp text exactly as received and compared
    in constant time. A missing, non-integer or stale timestamp gives False.

    Raises:
        AttributeError: ``secret`` is not text.
        TypeError: ``payload`` is neither text nor bytes-like, or
            ``received_signature`` is not ASCII text.
        ValueError: ``tolerance_seconds`` is NaN or infinite.
    """
