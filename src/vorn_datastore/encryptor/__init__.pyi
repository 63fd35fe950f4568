# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Encryptors of stored values: AES-256-GCM and key rotation."""

from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor as AESGCMEncryptor
from vorn_datastore.encryptor.key_rotating_encryptor import KeyRotatingEncryptor as KeyRotatingEncryptor

__all__ = [
    "AESGCMEncryptor",
    "KeyRotatingEncryptor",
]
