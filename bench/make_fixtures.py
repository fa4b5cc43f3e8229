#!/usr/bin/env python3
"""Writes the benchmark's served tree, the same bytes on every run for the same seed and sizes.

Layout below ROOT/www:
  1k.bin                      1024 bytes
  1m.bin                      1 MiB
  big-<N>m.bin                N MiB (default 1 GiB), the page-cache throughput file
  list-<N>/                   N files (default 1,000) of assorted sizes, for the listing page
  tree-<M>m-<N>/              M MiB (default 300) in N files (default 5,000), for the ZIP stream

A fixture is rebuilt only when its stamp (ROOT/stamps/<name>) is missing or names other
parameters, so an interrupted run never leaves a half-written fixture that passes for whole.
Prints the served root, then one "name bytes" line per fixture.
"""

import argparse
import math
import os
import random
import shutil

MIB = 1 << 20
# Content is cut from one random pool so that 1.3 GiB of fixtures cost seconds, not minutes; the
# pool is bigger than any tree file so that neighbouring files do not share their bytes.
POOL_BYTES = 8 * MIB
# Every fixture carries the same modification time, so listing pages are equal from run to run.
FIXED_MTIME = 1_700_000_000
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliett", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo",
         "sierra", "tango", "uniform", "victor", "whiskey", "xray", "yankee", "zulu"]


def write_from_pool(path, size, pool, rng):
    offset = rng.randrange(len(pool))
    with open(path, "wb") as f:
        left = size
        while left:
            piece = pool[offset:offset + min(left, MIB)]
            f.write(piece)
            left -= len(piece)
            offset = (offset + len(piece)) % len(pool)
    os.utime(path, (FIXED_MTIME, FIXED_MTIME))


def make_file(path, size, pool, rng):
    write_from_pool(path, size, pool, rng)
    return size


def make_list(path, count, rng):
    """Sparse files: the listing reads only names and sizes, so their bytes need not exist."""
    os.makedirs(path)
    total = 0
    for i in range(count):
        name = "%04d-%s-%s.txt" % (i, rng.choice(WORDS), rng.choice(WORDS) * rng.randint(1, 3))
        size = int(10 ** rng.uniform(0, 7))
        with open(os.path.join(path, name), "wb") as f:
            f.truncate(size)
        os.utime(os.path.join(path, name), (FIXED_MTIME, FIXED_MTIME))
        total += size
    os.utime(path, (FIXED_MTIME, FIXED_MTIME))
    return total


def make_tree(path, total_bytes, count, pool, rng):
    """`count` files in 100 leaf directories two levels deep, sizes spread log-normally (many
    small files, a few of a few MiB) and scaled so that they add up to `total_bytes` exactly."""
    weights = [rng.lognormvariate(0.0, 1.2) for _ in range(count)]
    scale = total_bytes / sum(weights)
    sizes = [math.floor(w * scale) for w in weights]
    sizes[-1] += total_bytes - sum(sizes)
    for i, size in enumerate(sizes):
        leaf = os.path.join(path, "d%d" % (i % 10), "e%d" % (i // 10 % 10))
        os.makedirs(leaf, exist_ok=True)
        write_from_pool(os.path.join(leaf, "f%05d-%s.dat" % (i, rng.choice(WORDS))), size,
                        pool, rng)
    for parent, dirs, _ in os.walk(path, topdown=False):
        for d in dirs:
            os.utime(os.path.join(parent, d), (FIXED_MTIME, FIXED_MTIME))
    os.utime(path, (FIXED_MTIME, FIXED_MTIME))
    return total_bytes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root")
    ap.add_argument("--seed", type=int, default=20240305)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--list-files", type=int, default=1000)
    ap.add_argument("--tree-mib", type=int, default=300)
    ap.add_argument("--tree-files", type=int, default=5000)
    args = ap.parse_args()

    www = os.path.join(args.root, "www")
    stamps = os.path.join(args.root, "stamps")
    os.makedirs(www, exist_ok=True)
    os.makedirs(stamps, exist_ok=True)
    pool = random.Random(args.seed).randbytes(POOL_BYTES)

    fixtures = [
        ("1k.bin", lambda p, r: make_file(p, 1024, pool, r)),
        ("1m.bin", lambda p, r: make_file(p, MIB, pool, r)),
        ("big-%dm.bin" % args.big_mib, lambda p, r: make_file(p, args.big_mib * MIB, pool, r)),
        ("list-%d" % args.list_files, lambda p, r: make_list(p, args.list_files, r)),
        ("tree-%dm-%d" % (args.tree_mib, args.tree_files),
         lambda p, r: make_tree(p, args.tree_mib * MIB, args.tree_files, pool, r)),
    ]
    print(www)
    for index, (name, build) in enumerate(fixtures):
        path = os.path.join(www, name)
        stamp = os.path.join(stamps, name)
        wanted = "seed=%d" % args.seed
        if os.path.exists(stamp):
            with open(stamp) as f:
                recorded = f.read().split()
            if recorded and recorded[0] == wanted:
                print(name, recorded[1])
                continue
            os.remove(stamp)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
        # Each fixture draws from its own generator, so resizing one leaves the others alike.
        size = build(path, random.Random("%d/%d" % (args.seed, index)))
        with open(stamp, "w") as f:
            f.write("%s %d\n" % (wanted, size))
        print(name, size)


if __name__ == "__main__":
    main()
