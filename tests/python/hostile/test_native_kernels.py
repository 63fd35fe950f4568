"""The vector reader and the AES-GCM primitive under hostile callers: Python
code that changes the vectors while they are read, and objects made by
__new__ without __init__. Each case runs in a child process and must end in
an exception, never a signal."""

import textwrap

import pytest

from harness import check_raises_in_child as check

CHANGING = textwrap.dedent(
    """
    from vorn_core.utils.similarity import cosine

    class Changing:
        def __init__(self, target, how):
            self.target, self.how = target, how
        def __float__(self):
            if self.how == "clear":
                self.target.clear()
            elif self.how == "grow":
                self.target.extend([1.5] * 10_000)
            else:
                self.target[:] = [2.0]
            return 1.0

    row = [1.0, 2.0, None, 4.0] + [5.0] * 60
    outer = [[1.0] * 64, row, [3.0] * 64]
    row[2] = Changing(row if WHICH == "row" else outer, HOW)
    cosine([[1.0] * 64], outer)
    """
)

UNINITIALISED = {
    "primitive encrypt": "AESGCM.__new__(AESGCM).encrypt(b'n' * 12, b'data', None)",
    "primitive decrypt": "AESGCM.__new__(AESGCM).decrypt(b'n' * 12, b'd' * 32, None)",
    "encryptor encrypt": "AESGCMEncryptor.__new__(AESGCMEncryptor).encrypt('text')",
    "encryptor decrypt": "AESGCMEncryptor.__new__(AESGCMEncryptor).decrypt('A' * 40)",
    "unkeyed primitive in an encryptor": (
        "e = AESGCMEncryptor(bytes(32))\ne.aesgcm = AESGCM.__new__(AESGCM)\ne.encrypt('x')"
    ),
}


@pytest.mark.parametrize("how", ["clear", "grow", "replace"])
@pytest.mark.parametrize("which", ["row", "outer"])
def test_cosine_vectors_changed_by_float(how, which):
    check(f"HOW, WHICH = {how!r}, {which!r}\n" + CHANGING, "ValueError: the vectors changed while they were being read")


@pytest.mark.parametrize("call", UNINITIALISED.values(), ids=UNINITIALISED.keys())
def test_aes_gcm_objects_without_init(call):
    check(
        "from vorn_datastore.encryptor import AESGCMEncryptor\n"
        "from vorn_datastore.encryptor.aes_gcm_encryptor import AESGCM\n" + call,
        "TypeError:",
    )
