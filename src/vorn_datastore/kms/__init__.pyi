# Generated from the built module by scripts/gen_stubs.py: edit the C++ registration, then rerun.
"""Key-management services for envelope encryption."""

from vorn_datastore.kms.kms import BaseKeyManagementService as BaseKeyManagementService
from vorn_datastore.kms.openbao_kms import OpenBaoKeyManagementService as OpenBaoKeyManagementService

__all__ = [
    "BaseKeyManagementService",
    "OpenBaoKeyManagementService",
]
