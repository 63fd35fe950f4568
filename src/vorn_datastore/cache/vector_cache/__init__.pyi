"""Eviction of cache entries: strategies and managers."""
