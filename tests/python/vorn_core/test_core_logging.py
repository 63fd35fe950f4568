"""LoggerManager hands out standard loggers and configures nothing."""

import logging

import pytest

from vorn_core.logging import LoggerManager


def test_get_logger_returns_the_standard_logger_of_that_name():
    logger = LoggerManager().get_logger("vorn_datastore.core.filters.schema")
    assert logger is logging.getLogger("vorn_datastore.core.filters.schema")
    assert LoggerManager().get_logger("vorn_datastore.core.filters.schema") is logger


def test_creates_no_handler_and_passes_records_on(caplog):
    root_handlers = list(logging.getLogger().handlers)
    logger = LoggerManager().get_logger("standins.test")
    assert logger.handlers == []
    assert logging.getLogger().handlers == root_handlers
    with caplog.at_level(logging.DEBUG, logger="standins.test"):
        logger.warning("value %s", 3)
        try:
            raise ValueError("bad")
        except ValueError:
            logger.error("failed", exc_info=True)
    assert [r.getMessage() for r in caplog.records] == ["value 3", "failed"]
    assert caplog.records[1].exc_info[0] is ValueError


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        LoggerManager("x")
