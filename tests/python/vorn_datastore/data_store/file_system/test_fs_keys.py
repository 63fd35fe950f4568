"""Keys: the strict refusals, normal forms and paths, and keys that would leave the namespace."""

import os

import pytest

from vorn_datastore.data_store.file_system.file import FileSystemFileCapability, _matches_prefix

ESCAPE = "File key cannot escape the configured namespace."


@pytest.mark.parametrize("key", ["a/../b", "..", "a/..", "a\\..\\b", "/data/x", "//x"])
async def test_strict_refusals(cap, key):
    with pytest.raises(ValueError, match=f"^{ESCAPE}$"):
        cap._validate_key(key)
    for op in (cap.exists, cap.retrieve, cap.retrieve_metadata, cap.delete):
        with pytest.raises(ValueError, match=ESCAPE):
            await op(key)
    with pytest.raises(ValueError, match=ESCAPE):
        await cap.create(key, b"x")
    assert cap._key_locks == {}


@pytest.mark.parametrize("strict", [True, False])
async def test_empty_key(make_cap, strict):
    cap = make_cap(strict_key_validation=strict)
    for op in (cap.create, cap.update):
        with pytest.raises(ValueError, match="^File key cannot be empty.$"):
            await op("", b"x")
    with pytest.raises(ValueError, match="^File key cannot be empty.$"):
        await cap.exists(None)
    assert cap._key_locks == {}


# key -> payload path below the payload directory
PATHS = [
    ("a/b", "a/b.gz"),
    ("a//b", "a/b.gz"),
    ("./a/b", "a/b.gz"),
    ("a/b/", "a/b.gz"),
    ("a/./b", "a/b.gz"),
    ("a/..b", "a/..b.gz"),
    ("..a", "..a.gz"),
    (".", "..gz"),
    ("a\\b", "a\\b.gz"),
    ("k.gz", "k.gz.gz"),
]


@pytest.mark.parametrize("key, rel", PATHS)
def test_accepted_keys_and_their_paths(cap, key, rel):
    cap._validate_key(key)
    assert cap._get_payload_path(key) == os.path.join(cap.current_version_dir, rel)
    assert cap._get_metadata_path(key) == os.path.join(cap.metadata_dir, rel[: -len(".gz")] + ".json")


def test_layout_and_construction(tmp_path, caplog):
    root = str(tmp_path / "srv" / "files")
    cap = FileSystemFileCapability(root + "/")
    assert cap.current_version_dir == root + "/v1" and cap.metadata_dir == root + "/v1_metadata"
    assert os.path.isdir(cap.current_version_dir) and os.path.isdir(cap.metadata_dir)
    assert cap.compression_extension == "gz" and cap._key_locks == {} and cap.strict_key_validation is True
    assert cap.logger.name == "FileSystemFileCapability"
    with pytest.raises(ValueError, match="^Invalid serialization format: 'yaml'. Expected 'json' or 'pickle'.$"):
        FileSystemFileCapability(str(tmp_path / "other"), serialization_format="yaml")
    assert not (tmp_path / "other").exists()
    caplog.clear()
    FileSystemFileCapability(root, serialization_format="pickle")
    assert caplog.text.count("Pickle serialization format enabled.") == 1


def test_metadata_path_creates_its_directory(cap):
    cap._get_metadata_path("x/y")
    assert os.path.isdir(os.path.join(cap.metadata_dir, "x"))


async def test_key_under_another_keys_payload_fails(cap):
    await cap.create("a", b"1")
    with pytest.raises(FileExistsError):
        cap._get_payload_path("a.gz/b")


# Non-strict keys: normal forms inside the namespace are fine; the rest is refused.
@pytest.mark.parametrize("key", ["../x", "a/../../x", "/etc/x", "//x", "a\\..\\..\\x/../../y"])
async def test_non_strict_keys_never_leave_the_namespace(make_cap, tmp_path, key):
    cap = make_cap(strict_key_validation=False)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    with pytest.raises(ValueError, match=ESCAPE):
        await cap.create(key, b"x")
    with pytest.raises(ValueError, match=ESCAPE):
        cap._get_payload_path(key)
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


async def test_non_strict_keys_inside_resolve_normally(make_cap):
    cap = make_cap(strict_key_validation=False)
    await cap.create("a/../b", b"x")
    assert await cap.retrieve("b") == b"x"
    assert list(await cap.list()) == ["b"]


async def test_symlinks_out_of_the_namespace_are_refused(make_cap, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.gz").write_bytes(b"x")
    cap = make_cap(strict_key_validation=False)
    os.symlink(outside, os.path.join(cap.current_version_dir, "link"))
    os.symlink(outside, os.path.join(cap.metadata_dir, "link"))
    with pytest.raises(ValueError, match=ESCAPE):
        await cap.create("link/new", b"x")
    with pytest.raises(ValueError, match=ESCAPE):
        await cap.retrieve("link/secret")
    with pytest.raises(ValueError, match=ESCAPE):
        await cap.delete("link/secret")
    assert sorted(os.listdir(outside)) == ["secret.gz"]
    # A link at the file name itself is not followed either.
    os.symlink(outside / "secret.gz", os.path.join(cap.current_version_dir, "f.gz"))
    await cap.create("g", b"y")
    os.symlink(cap._get_metadata_path("g"), os.path.join(cap.metadata_dir, "f.json"))
    assert await cap.retrieve_metadata("f") is None
    # A link that stays inside the namespace is followed.
    os.mkdir(os.path.join(cap.current_version_dir, "real"))
    os.mkdir(os.path.join(cap.metadata_dir, "real"))
    os.symlink("real", os.path.join(cap.current_version_dir, "alias"))
    os.symlink("real", os.path.join(cap.metadata_dir, "alias"))
    await cap.create("alias/in", b"z")
    assert await cap.retrieve("real/in") == b"z"


@pytest.mark.parametrize("key", ["a\x00b", "\ud800"])
async def test_keys_without_a_file_name_are_value_errors(cap, key):
    with pytest.raises(ValueError):
        await cap.create(key, b"x")


async def test_surrogate_escaped_keys_round_trip(cap):
    key = "bad\udcffname"
    await cap.create(key, b"x")
    assert await cap.retrieve(key) == b"x"
    assert list(await cap.list()) == [key]


MATCHES = [
    ("a/b", ["a/b", "a/bc", "a/b/c", "a/b/c/d"], ["a", "a/bc/d", "x/b", "A/b"]),
    ("a", ["a", "ab", "a/x", "a/x/y"], ["ab/x", "b"]),
    ("a/", ["a/x"], ["a", "a/x/y"]),
    ("docs", ["docs", "docs2", "docs/x"], ["docs2/x"]),
]


@pytest.mark.parametrize("prefix, yes, no", MATCHES)
async def test_prefix_examples_in_list_and_clear(make_cap, prefix, yes, no):
    assert all(_matches_prefix(k, prefix) for k in yes)
    assert not any(_matches_prefix(k, prefix) for k in no)
    cap = make_cap()
    stored = sorted(set(yes + no))
    for k in stored:
        await cap.create(k, b"v")
    assert sorted(await cap.list(prefix)) == sorted(k for k in stored if k in yes)
    await cap.clear(prefix.replace("/", "\\"))
    assert sorted(await cap.list()) == sorted(k for k in stored if k in no)


async def test_io_helpers(cap, tmp_path):
    path = str(tmp_path / "x.json")
    await cap._async_write_json(path, {"a": 1, "b": [1, 2], "t": "é"})
    assert open(path, "rb").read() == b'{"a": 1, "b": [1, 2], "t": "\\u00e9"}'
    assert await cap._async_read_json(path) == {"a": 1, "b": [1, 2], "t": "é"}
    with pytest.raises(TypeError):
        await cap._async_write_json(path, {"bad": b"bytes"})
    assert await cap._async_read_json(path) == {"a": 1, "b": [1, 2], "t": "é"}  # untouched
    await cap._async_write_bytes(path, b"[1, 2]")
    assert await cap._async_read_json(path) == [1, 2]
    for unreadable in (str(tmp_path / "missing"), str(tmp_path)):
        assert await cap._async_read_json(unreadable) is None
    await cap._async_write_bytes(path, b"")
    assert await cap._async_read_json(path) is None


NOT_ONE_NAME = 'a namespace is one directory name (not empty, "." or "..", and without "/").'


@pytest.mark.parametrize(
    "namespace, message",
    [
        ("../escaped", NOT_ONE_NAME),
        ("..", NOT_ONE_NAME),
        (".", NOT_ONE_NAME),
        ("", NOT_ONE_NAME),
        ("a/b", NOT_ONE_NAME),
        ("/abs", NOT_ONE_NAME),
        ("v1/", NOT_ONE_NAME),
        ("ns_metadata", 'a namespace cannot end with "_metadata", which names the metadata directory of another namespace.'),
    ],
)
def test_namespaces_other_than_one_plain_name_are_refused(tmp_path, namespace, message):
    root = tmp_path / "root"
    with pytest.raises(ValueError) as caught:
        FileSystemFileCapability(str(root), namespace=namespace)
    assert str(caught.value) == f"Invalid namespace {namespace!r}: {message}"
    assert not tmp_path.joinpath("escaped").exists() and not root.exists()  # nothing was made


@pytest.mark.parametrize("namespace", ["v1", "1.0.0", "..v", "a\\b", "metadata", "_metadata_x", "x\udcff"])
async def test_plain_namespaces_keep_their_layout(make_cap, tmp_path, namespace):
    cap = make_cap(namespace=namespace)
    await cap.create("k", b"x")
    assert set(os.listdir(tmp_path / "root")) == {namespace, namespace + "_metadata"}
    assert await cap.retrieve("k") == b"x"


TOO_LONG = ('File key is too long: each part between "/" can take at most 255 bytes, '
            "and the last part at most 215 bytes.")


@pytest.mark.parametrize("key", ["k" * 216, "d" * 256 + "/k", "a/" + "é" * 108])
async def test_keys_the_file_system_cannot_name_are_value_errors(cap, key):
    for op in (cap.create, cap.update):
        with pytest.raises(ValueError) as caught:
            await op(key, b"x")
        assert str(caught.value) == TOO_LONG
    assert await cap.list() == {}


@pytest.mark.parametrize("key", ["k" * 215, "d" * 255 + "/" + "k" * 215])
async def test_the_longest_keys_are_written_and_updated(cap, key):
    await cap.create(key, b"x")
    await cap.update(key, b"y")
    assert await cap.retrieve(key) == b"y"
