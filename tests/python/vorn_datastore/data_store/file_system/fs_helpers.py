"""Helpers of the file-system store tests."""


def files_under(path):
    """Every file below `path`, relative, sorted."""
    return sorted(str(p.relative_to(path)) for p in path.rglob("*") if p.is_file() or p.is_symlink())
