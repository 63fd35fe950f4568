# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""HMAC-SHA-256 signatures of webhook payloads, with a timestamp against replays.

The signed message is the UTF-8 text of the timestamp, a full stop and the
payload bytes; the key is the UTF-8 secret; a signature is 64 lower-case
hexadecimal characters. The functions keep no state and log nothing.
"""

from typing import TypeAlias

_BytesLike: TypeAlias = bytes | bytearray | memoryview

def _generate_webhook_signature(payload: str | _BytesLike, secret: str) -> str:
    """HMAC-SHA-256 of ``payload`` itself (no timestamp), in lower-case hexadecimal.

    Args:
        payload: Text (UTF-8 encoded) or a bytes-like value (used as it is).
        secret: The shared secret, as text.

    Returns:
        The 64-character signature.
    """

def generate_webhook_signature_with_timestamp(payload: str | bytes, secret: str, timestamp: str) -> str:
    """Sign a webhook payload with a timestamp.

    Args:
        payload: Text (UTF-8 encoded) or bytes.
        secret: The shared secret, as text.
        timestamp: The request's Unix time in seconds, as text.

    Returns:
        The lower-case hexadecimal HMAC-SHA-256 of "<timestamp>.<payload>".

    Raises:
        AttributeError: ``secret`` is not text (it has no ``encode``).
        TypeError: ``payload`` is neither text nor bytes-like.
    """

def verify_webhook_signature_with_timestamp(
    payload: str | bytes, secret: str, received_signature: str, timestamp: str, tolerance_seconds: int = 300
) -> bool:
    """Verify a received webhook signature and the freshness of its timestamp.

    The timestamp must be a whole number of seconds within ``tolerance_seconds``
    of the current whole second, in the past or in the future; only then is
    the signature computed over the timestamp text exactly as received and
    compared in constant time. A missing, non-integer or stale timestamp gives False.

    Args:
        payload: Text (UTF-8 encoded) or bytes, as received.
        secret: The shared secret, as text.
        received_signature: The signature that came with the request.
        timestamp: The timestamp text that came with the request.
        tolerance_seconds: The accepted distance from the clock, in seconds.

    Returns:
        True when the timestamp is fresh and the signature matches.

    Raises:
        AttributeError: ``secret`` is not text.
        TypeError: ``payload`` is neither text nor bytes-like, or
            ``received_signature`` is not ASCII text.
        ValueError: ``tolerance_seconds`` is NaN or infinite.
    """
