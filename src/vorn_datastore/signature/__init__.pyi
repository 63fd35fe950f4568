"""Module providing webhook signature utilities for HMAC SHA-256 verification."""
