"""Quick tour of vorn_datastore: what the package offers today."""

import vorn_datastore


def main() -> None:
    print("vorn_datastore:", vorn_datastore.__doc__)
    print("exports:", vorn_datastore.__all__)


if __name__ == "__main__":
    main()
