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
    if spec is None or not spec.submodule_search_locations:
        sys.exit("scikit-image's sample pictures are missing: install python3-skimage")
    source = pathlib.Path(spec.submodule_search_locations[0]) / "data" / f"{name}.png"
    Image.open(source).convert("L").save(out, format="PPM")


if __name__ == "__main__":
    main(sys.argv[1:])
