"""InMemoryKeyRing and the key-ring contract."""

import concurrent.futures
import threading

import pytest

from vorn_datastore.encryptor import AESGCMEncryptor
from vorn_datastore.encryptor.key_ring import InMemoryKeyRing
from vorn_datastore.encryptor.key_ring.key_ring import BaseKeyRing

E1, E2 = AESGCMEncryptor(b"1" * 32), AESGCMEncryptor(b"2" * 32)


def key_error(call):
    with pytest.raises(KeyError) as caught:
        call()
    return caught.value.args[0]


def test_package_exports_only_the_in_memory_ring():
    import vorn_datastore.encryptor.key_ring as package

    assert package.__all__ == ["InMemoryKeyRing"]
    assert issubclass(InMemoryKeyRing, BaseKeyRing)


@pytest.mark.parametrize(
    "operation, message",
    [
        (lambda ring: ring.get("k9"), "Key with ID 'k9' does not exist"),
        (lambda ring: ring.remove("k9"), "Key with ID 'k9' does not exist"),
        (lambda ring: ring.add("k1", E2), "Key with ID 'k1' already exists"),
        (lambda ring: ring.get("K1"), "Key with ID 'K1' does not exist"),
        (lambda ring: ring.get(" k1"), "Key with ID ' k1' does not exist"),
    ],
    ids=["get-missing", "remove-missing", "add-twice", "case-exact", "no-trim"],
)
def test_errors_name_the_identifier(operation, message):
    ring = InMemoryKeyRing({"k1": E1})
    assert key_error(lambda: operation(ring)) == message
    assert ring.get("k1") is E1  # unchanged


def test_add_get_remove_life_cycle():
    ring = InMemoryKeyRing()
    assert ring.encryptors == {}
    ring.add("k1", E1)
    ring.add(" ", E2)  # blank but not empty: an identifier like any other
    ring.add("alias", E1)  # one encryptor under several identifiers
    assert ring.get("k1") is E1 and ring.get(" ") is E2 and ring.get("alias") is E1
    ring.remove("k1")
    ring.remove(" ")
    assert key_error(lambda: ring.get("k1")) == "Key with ID 'k1' does not exist"
    assert key_error(lambda: ring.remove("k1")) == "Key with ID 'k1' does not exist"
    ring.add("k1", E2)  # replacing is remove, then add
    assert ring.get("k1") is E2


EMPTY_KEY_ID = "Key ID must not be empty: values encrypted under an empty key ID could not be decrypted."


@pytest.mark.parametrize("key_id", ["", None, 0])
def test_an_empty_identifier_is_refused(key_id):
    # a value encrypted under it could never be decrypted by a key-rotating encryptor
    ring = InMemoryKeyRing({"k1": E1})
    with pytest.raises(ValueError) as caught:
        ring.add(key_id, E2)
    assert str(caught.value) == EMPTY_KEY_ID
    assert ring.encryptors == {"k1": E1}
    assert key_error(lambda: ring.get(key_id)) == f"Key with ID '{key_id}' does not exist"
    with pytest.raises(ValueError) as caught:
        InMemoryKeyRing({"k1": E1, key_id: E2})
    assert str(caught.value) == EMPTY_KEY_ID


def test_a_mapping_with_entries_is_shared_with_the_caller():
    mine = {"k1": E1}
    ring = InMemoryKeyRing(mine)
    assert ring.encryptors is mine
    ring.add("k2", E2)
    assert mine["k2"] is E2
    mine["k3"] = E1
    assert ring.get("k3") is E1
    ring.remove("k1")
    assert "k1" not in mine


def test_an_empty_mapping_is_not_shared():
    mine = {}
    ring = InMemoryKeyRing(mine)
    ring.add("k1", E1)
    assert mine == {} and ring.encryptors == {"k1": E1}


def test_other_mutable_mappings_serve_as_store():
    import collections

    mine = collections.OrderedDict(k1=E1)
    ring = InMemoryKeyRing(encryptors=mine)
    ring.add("k2", E2)
    ring.remove("k1")
    assert list(mine) == ["k2"]
    assert key_error(lambda: ring.remove("k1")) == "Key with ID 'k1' does not exist"


def test_concurrent_adds_of_one_identifier_let_one_win():
    for _ in range(20):
        ring = InMemoryKeyRing()
        start = threading.Barrier(8)

        def add(i):
            start.wait()
            try:
                ring.add("k", i)
                return True
            except KeyError:
                return False

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            assert sum(pool.map(add, range(8))) == 1


class PartialRing(BaseKeyRing):
    def get(self, key_id):
        return super().get(key_id)

    def add(self, key_id, encryptor):
        return super().add(key_id, encryptor)


def test_contract_is_abstract_and_base_bodies_raise_without_message():
    with pytest.raises(TypeError, match="abstract"):
        BaseKeyRing()
    with pytest.raises(TypeError, match="abstract"):
        PartialRing()

    class Deferring(PartialRing):
        def remove(self, key_id):
            return super().remove(key_id)

    ring = Deferring()
    for call in (lambda: ring.get("k"), lambda: ring.add("k", E1), lambda: ring.remove("k")):
        with pytest.raises(NotImplementedError) as caught:
            call()
        assert caught.value.args == ()
