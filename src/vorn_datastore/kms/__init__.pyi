"""Key-management services for envelope encryption."""

from vorn_datastore.kms.kms import BaseKeyManagementService as BaseKeyManagementService
from vorn_datastore.kms.openbao_kms import OpenBaoKeyManagementService as OpenBaoKeyManagementService

__all__ = ["BaseKeyManagementService", "OpenBaoKeyManagementService"]
