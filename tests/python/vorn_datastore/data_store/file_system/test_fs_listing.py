"""Listing and clearing many keys."""

import os

import pytest

from fs_helpers import files_under


async def test_list_nested_keys_and_records(cap):
    assert await cap.list() == {}
    await cap.create("reports/2024/q1.pdf", b"x", metadata={"a": 1})
    await cap.create("a.json", b"y")
    listed = await cap.list()
    assert sorted(listed) == ["a.json", "reports/2024/q1.pdf"]
    assert listed["reports/2024/q1.pdf"]["a"] == 1
    assert await cap.list("") == listed


async def test_expired_entries_are_removed_by_list_unless_included(cap, tmp_path):
    await cap.create("old", b"x", ttl=-1)
    await cap.create("new", b"y")
    assert sorted(await cap.list(include_expired=True)) == ["new", "old"]
    assert len(files_under(tmp_path / "root")) == 4
    assert list(await cap.list()) == ["new"]
    assert files_under(tmp_path / "root") == ["v1/new.gz", "v1_metadata/new.json"]


async def test_leftovers_are_ignored_by_list_and_prefix_clear(cap, tmp_path):
    await cap.create("docs", b"x")
    open(cap._get_metadata_path("docs") + ".123_abcdef01.tmp", "w").write("{}")
    open(os.path.join(cap.current_version_dir, "orphan.gz"), "wb").write(b"x")
    open(os.path.join(cap.metadata_dir, ".json"), "w").write("{}")
    assert list(await cap.list()) == ["docs"]
    await cap.clear("d")
    assert files_under(tmp_path / "root") == ["v1/orphan.gz", "v1_metadata/.json", "v1_metadata/docs.json.123_abcdef01.tmp"]
    await cap.clear()
    assert files_under(tmp_path / "root") == []
    assert os.path.isdir(cap.current_version_dir) and os.path.isdir(cap.metadata_dir)


async def test_clear_removes_expired_entries_and_keeps_other_namespaces(make_cap, tmp_path):
    a, b = make_cap(namespace="a"), make_cap(namespace="b")
    await a.create("x/1", b"1", ttl=-1)
    await b.create("x/1", b"1")
    await a.clear("x")
    assert await a.list(include_expired=True) == {}
    await a.clear(None)
    assert list(await b.list()) == ["x/1"]


async def test_backslash_keys_are_listed_under_their_own_name(cap):
    await cap.create("a\\b", b"x")
    assert list(await cap.list()) == ["a\\b"]
    assert list(await cap.list("a/")) == ["a\\b"]
    await cap.clear("a/b")
    assert await cap.list() == {}


async def test_list_does_not_follow_directory_links(cap, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "x.json").write_text('{"expire_time": null}')
    os.symlink(outside, os.path.join(cap.metadata_dir, "link"))
    assert await cap.list() == {}
    await cap.clear("link")
    assert (outside / "x.json").exists()


async def test_prefix_of_wrong_type(cap):
    with pytest.raises(TypeError):
        await cap.list(5)
