"""Encryptors of stored values: AES-256-GCM and key rotation."""

from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCMEncryptor as AESGCMEncryptor

__all__ = ["AESGCMEncryptor"]
