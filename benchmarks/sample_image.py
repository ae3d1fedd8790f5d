"""Writes one of the sample photographs that scikit-image bundles (Debian: python3-skimage) as
a binary greyscale PGM, the format of ``bench_serial --image``. Needs Pillow, not scikit-image
itself: the pictures are read from its data directory.

    sample_image.py NAME OUT.pgm        for example: sample_image.py camera camera.pgm
"""
import importlib.util
import pathlib
import sys

from PIL import Image


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    name, out = argv
    spec = importlib.util.find_spec("skimage")
    folders = spec.submodule_search_locations if spec else None
    source = pathlib.Path(folders[0]) / "data" / f"{name}.png" if folders else None
    if source is None or not source.is_file():
        sys.exit(f"scikit-image's sample picture {name} is missing: install python3-skimage")
    Image.open(source).convert("L").save(out, format="PPM")


if __name__ == "__main__":
    main(sys.argv[1:])
