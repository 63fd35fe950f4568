# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Time-to-live parsing: whole seconds from an integer or a text such as '2h'."""

TIME_UNIT_TO_SECOND_MAPPING: dict[str, int]
"""Seconds per unit letter, in this order: s, m, h, d, w (7 days), y (365 days)."""

def convert_ttl_to_seconds(ttl: str | int) -> int:
    """Convert a time to live into a whole number of seconds.

    Args:
        ttl: A number of seconds (an integer, 0 or more, not a boolean), or a
            text made of an integer and an optional unit letter: "s" (second),
            "m" (minute), "h" (hour), "d" (day), "w" (week of 7 days) or "y"
            (year of 365 days), such as "300", "2h" or "1d". Surrounding white
            space and the letter case are ignored; "1_000s" and "5 h" are
            accepted.

    Returns:
        The time to live in seconds. An integer argument is returned as given.

    Raises:
        ValueError: The value is negative, not an integer or a text, not of the
            form above, or beyond 9223372036854775807 seconds.
    """
