"""Private shared core for Elasticsearch-like datastores."""
