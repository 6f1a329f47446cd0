"""Exit 0 when every 'name==version' pin of a requirements file is installed."""
import sys
from importlib import metadata


def pins(path):
    with open(path) as handle:
        for line in handle:
            line = line.split("#", 1)[0].strip()
            if "==" in line:
                name, version = line.split("==", 1)
                yield name.strip(), version.strip()


def main(path):
    for name, version in pins(path):
        try:
            if metadata.version(name) != version:
                return 1
        except metadata.PackageNotFoundError:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
