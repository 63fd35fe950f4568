# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Key matchers of the key-value caches."""

from vorn_datastore.cache.hybrid_cache.key_matcher.exact_key_matcher import ExactKeyMatcher as ExactKeyMatcher
from vorn_datastore.cache.hybrid_cache.key_matcher.fuzzy_key_matcher import FuzzyKeyMatcher as FuzzyKeyMatcher
from vorn_datastore.cache.hybrid_cache.key_matcher.semantic_key_matcher import SemanticKeyMatcher as SemanticKeyMatcher

__all__ = [
    "ExactKeyMatcher",
    "FuzzyKeyMatcher",
    "SemanticKeyMatcher",
]
