"""The vector reader, the hashing embedder and the AES-GCM primitive under
hostile callers: Python code that changes the vectors while they are read,
numpy data that holds no numbers, sizes out of bounds, and objects made by
__new__ without __init__. Each case runs in a child process (those that
could allocate without bound under a memory cap) and must end in an
exception, never a signal."""

import textwrap

import pytest

from harness import check_raises_in_child as check
from harness import memory_capped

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

# numpy data that holds no numbers, as a row, a matrix or the first argument:
# its buffer (a date scalar exports eight bytes, a record of floats reads as
# floats) must not be read as numbers.
NOT_NUMBERS = {
    "datetime64 scalar as a row": "cosine([np.ones(1)], [np.datetime64('2020-01-01')])",
    "datetime64 scalar as the first vector": "cosine([np.datetime64('2020-01-01')], [np.ones(8)])",
    "timedelta64 scalar as a row": "cosine([np.ones(8)], [np.timedelta64(5, 's')])",
    "datetime64 array as a row": "cosine([np.ones(1)], [np.array(['2020-01-01'], dtype='M8[D]')])",
    "timedelta64 matrix": "cosine(np.ones((1, 1)), np.array([[1]], dtype='m8[s]'))",
    "bytes scalar as a row": "cosine([np.ones(8)], [np.bytes_(b'abcdefgh')])",
    "str matrix": "cosine([np.ones(2)], np.array([['a', 'b']]))",
    "void scalar as a row": "cosine([np.ones(4)], [np.void(b'abcd')])",
    "structured row": "cosine([np.ones(2)], [np.zeros(2, dtype=[('a', 'f8')])])",
    "structured matrix": "cosine(np.ones((1, 1)), np.zeros((2, 1), dtype=[('a', 'f8')]))",
    "object matrix": "cosine([np.ones(1)], np.array([[1.0]], dtype=object))",
}

# HashingEMInvoker's dimension: an int from 1 to 65536, whatever the caller passes.
DIMENSIONS = {
    "a billion": ("HashingEMInvoker(10**9)", "ValueError: dimension must be an int from 1 to 65536, got 1000000000."),
    "2**31": ("HashingEMInvoker(2**31)", "ValueError: dimension must be an int from 1 to 65536, got 2147483648."),
    "2**63": ("HashingEMInvoker(2**63)", "ValueError: dimension must be an int from 1 to 65536, got 9223372036854775808."),
    "one past the maximum": ("HashingEMInvoker(65537)", "ValueError: dimension must be an int from 1 to 65536, got 65537."),
    "zero": ("HashingEMInvoker(0)", "ValueError: dimension must be an int from 1 to 65536, got 0."),
    "negative": ("HashingEMInvoker(-1)", "ValueError: dimension must be an int from 1 to 65536, got -1."),
    "bool": ("HashingEMInvoker(True)", "ValueError: dimension must be an int from 1 to 65536, got True."),
    "float": ("HashingEMInvoker(8.0)", "TypeError: dimension must be an int from 1 to 65536, not float."),
    "set after construction": (
        "e = HashingEMInvoker(8)\ne.dimension = 10**9\nasyncio.run(e.invoke('hello'))",
        "ValueError: dimension must be an int from 1 to 65536, got 1000000000.",
    ),
    "the maximum": (
        "print(len(asyncio.run(HashingEMInvoker(65536).invoke('hello'))))\nraise SystemExit(1)",
        "65536",
    ),
}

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


@pytest.mark.parametrize("call", NOT_NUMBERS.values(), ids=NOT_NUMBERS.keys())
def test_cosine_refuses_numpy_data_that_holds_no_numbers(call):
    code = "import numpy as np\nfrom vorn_core.utils.similarity import cosine\n"
    check(code + memory_capped(call, 512), "TypeError: each vector must be a sequence of numbers")


def test_cosine_reads_numpy_numbers_of_every_kind():
    import numpy as np

    from vorn_core.utils.similarity import cosine

    for dtype in ("bool", "int8", "uint16", "int32", "int64", "uint64", "float32", "float64"):
        scores = cosine([np.ones(3, dtype=dtype)], [np.ones(3, dtype=dtype), np.ones((1, 3), dtype=dtype)[0]])
        assert scores == pytest.approx([1.0, 1.0]), dtype


@pytest.mark.parametrize("code, expected", DIMENSIONS.values(), ids=DIMENSIONS.keys())
def test_hashing_embedder_dimension_is_bounded(code, expected):
    prelude = "import asyncio\nfrom vorn_inference.em_invoker import HashingEMInvoker\n"
    check(prelude + memory_capped(code, 1024), expected)
