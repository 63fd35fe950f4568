"""The key-management service contract."""

import pytest

import vorn_datastore.kms as kms_package
from vorn_datastore.kms import BaseKeyManagementService, OpenBaoKeyManagementService


def test_package_exports_in_order():
    assert kms_package.__all__ == ["BaseKeyManagementService", "OpenBaoKeyManagementService"]
    assert issubclass(OpenBaoKeyManagementService, BaseKeyManagementService)


class ThreeOfFour(BaseKeyManagementService):
    def get_dek(self):
        return super().get_dek()

    def decrypt_dek(self, encrypted_dek):
        return super().decrypt_dek(encrypted_dek)

    def encrypt(self, plaintext):
        return super().encrypt(plaintext)


def test_contract_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        BaseKeyManagementService()
    with pytest.raises(TypeError, match="abstract"):
        ThreeOfFour()


def test_base_bodies_raise_not_implemented_without_message():
    class Deferring(ThreeOfFour):
        def decrypt(self, ciphertext):
            return super().decrypt(ciphertext)

    service = Deferring()
    for call in (service.get_dek, lambda: service.decrypt_dek(b"x"), lambda: service.encrypt(b"x"),
                 lambda: service.decrypt(b"x")):
        with pytest.raises(NotImplementedError) as caught:
            call()
        assert caught.value.args == ()


def test_openbao_client_without_requests_names_the_extra():
    import subprocess
    import sys

    code = """
import sys
sys.modules["requests"] = None  # as if the package were not installed
from vorn_datastore.kms import OpenBaoKeyManagementService
try:
    OpenBaoKeyManagementService("http://127.0.0.1:9", "token", "kek", "transit")
except ImportError as error:
    print(error.name, error)
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == ("requests The optional package 'requests' is required for this feature. "
                           'Install it with: pip install "vorn-datastore[crypto]"')
