# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Caches over data stores."""

from vorn_datastore.cache.base import MatchingStrategy as MatchingStrategy
from vorn_datastore.cache.cache import Cache as Cache
