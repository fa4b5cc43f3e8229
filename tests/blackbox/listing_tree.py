"""The scratch tree of hostile names that the listing tests serve."""

import os

# Names that would break a page that parsed them as HTML, a URL or a script.
HOSTILE_FILES = [
    "<img src=x onerror=alert(1)>.txt",
    "<!--<script>.txt",
    "&amp;.txt",
    "hash#name.txt",
    "q?mark.txt",
    "100%.txt",
    "caf\u00e9 \u65e5\u672c.txt",
    "line\nbreak.txt",
    "quote\"back\\slash.txt",
    ".dotfile",
]
# A directory whose name holds "#", so that its ZIP link must carry an encoded path.
HASH_DIR = "a#b"
HASH_DIR_MEMBER = "inner.txt"
# Directories whose ZIP download name must be quoted, or given in UTF-8 beside an ASCII one.
DOWNLOAD_NAMES = ["X; 2024", "a=b, c", "na\u00efve \u20ac"]
SUBDIR = "sub dir"
DIR_LINK = "link-to-sub"


def content_of(name):
    """Each file holds text naming it, so a download shows which file was served; bytes for a
    name given as bytes."""
    return (b"content of %s\n" if isinstance(name, bytes) else "content of %s\n") % name


def make_tree(root):
    """Fills `root`/tree and returns the entries as (name, kind), kind "file", "dir" or "link"."""
    tree = os.path.join(root, "tree")
    os.mkdir(tree)
    for name in HOSTILE_FILES:
        with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
            f.write(content_of(name))
    os.mkdir(os.path.join(tree, HASH_DIR))
    with open(os.path.join(tree, HASH_DIR, HASH_DIR_MEMBER), "w") as f:
        f.write(content_of(HASH_DIR_MEMBER))
    for name in DOWNLOAD_NAMES:
        os.makedirs(os.path.join(root, name))
        with open(os.path.join(root, name, "a.txt"), "w") as f:
            f.write("a")
    os.mkdir(os.path.join(tree, SUBDIR))
    os.symlink(SUBDIR, os.path.join(tree, DIR_LINK))
    return ([(n, "file") for n in HOSTILE_FILES]
            + [(HASH_DIR, "dir"), (SUBDIR, "dir"), (DIR_LINK, "link")])
