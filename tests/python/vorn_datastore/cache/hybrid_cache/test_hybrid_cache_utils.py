"""Cache-key helpers: the hashed text of a function call (the form persistent
caches share), prefixed text and file keys, and the refusal of special files."""

import hashlib
import logging
import os

import pytest

from vorn_datastore.cache.hybrid_cache import utils
from vorn_datastore.cache.hybrid_cache.utils import generate_cache_key, generate_key_from_func


def sha(text: str | bytes) -> str:
    return hashlib.sha256(text.encode() if isinstance(text, str) else text).hexdigest()


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "hashed"),
    [
        ("get_user", (42, "a b"), {"verbose": True, "limit": None},
         "get_user:['42', 'a b'][('limit', 'None'), ('verbose', 'True')]"),
        ("f", (), {}, "f:[][]"),
        ("f", (1,), {}, "f:['1'][]"),
        ("f", ("1",), {}, "f:['1'][]"),
        ("f", (), {"x": 1}, "f:[][('x', '1')]"),
        ("f", ("it's",), {}, "f:[\"it's\"][]"),
        ("f", ("a\nb", [1, "x"]), {}, "f:['a\\nb', \"[1, 'x']\"][]"),
        ("f", (), {"b": 2, "a": 1}, "f:[][('a', '1'), ('b', '2')]"),
        ("ünï", ("€",), {}, "ünï:['€'][]"),
    ],
)
def test_key_from_func_hashes_the_shared_text(name, args, kwargs, hashed):
    assert generate_key_from_func(name, *args, **kwargs) == sha(hashed)


def test_key_from_func_keyword_order_does_not_matter_but_position_does():
    assert generate_key_from_func("f", a=1, b=2) == generate_key_from_func("f", b=2, a=1)
    assert generate_key_from_func("f", 1, 2) != generate_key_from_func("f", 1, b=2)


def test_key_from_func_errors_of_str_propagate():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        generate_key_from_func("f", Bad())


@pytest.mark.parametrize(
    ("prefix", "text", "hashed"),
    [("", "", ""), ("ab", "c", "abc"), ("a", "bc", "abc"), ("abc", "", "abc"), ("p:", "value", "p:value")],
)
def test_cache_key_of_text_hashes_prefix_then_text(tmp_path, monkeypatch, prefix, text, hashed):
    monkeypatch.chdir(tmp_path)
    key = generate_cache_key(text, key_prefix=prefix)
    assert key == sha(hashed) and len(key) == 64


@pytest.mark.parametrize("content", [b"", b"hello", os.urandom(3 * 4096 + 17)])
def test_cache_key_of_file_hashes_its_bytes(tmp_path, monkeypatch, content):
    path = tmp_path / "data.bin"
    path.write_bytes(content)
    copy = tmp_path / "copy.bin"
    copy.write_bytes(content)
    assert generate_cache_key(str(path), "p") == sha(b"p" + content) == generate_cache_key(str(copy), "p")
    monkeypatch.chdir(tmp_path)
    assert generate_cache_key("data.bin", "p") == sha(b"p" + content)  # relative to the current directory


def test_cache_key_encoding_failures_raise():
    with pytest.raises(UnicodeEncodeError):
        generate_cache_key("x", key_prefix="\ud800")
    with pytest.raises(UnicodeEncodeError):
        generate_key_from_func("\udc80")  # the name goes in unquoted


def _fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return str(path)


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda tmp: str(tmp), IsADirectoryError),
        (lambda tmp: "/dev/zero", OSError),
        (_fifo, OSError),
    ],
    ids=["directory", "device", "fifo"],
)
def test_cache_key_refuses_entries_that_are_not_regular_files(tmp_path, caplog, make, error):
    path = make(tmp_path)
    with caplog.at_level(logging.ERROR):
        with pytest.raises(error) as raised:
            generate_cache_key(path)
    assert f"Error hashing file {path}: {raised.value}" in caplog.messages


def test_module_logger_is_named_after_the_module():
    assert utils.logger.name == "vorn_datastore.cache.hybrid_cache.utils"
