# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Messages with which the relational store reports failures."""

QUERY_ERROR_MSG: str
"""The toolkit failed inside ``query``."""
CREATE_ERROR_MSG: str
"""The toolkit failed inside ``create``."""
READ_ERROR_MSG: str
"""The toolkit failed inside ``read``."""
DELETE_ERROR_MSG: str
"""The toolkit failed inside ``delete``."""
UPDATE_ERROR_MSG: str
"""The toolkit failed inside ``update``."""
UNEXPECTED_ERROR_MSG: str
"""Any other failure inside one of the store's operations."""
