"""Writes a test payload: SIZE pseudo-random bytes from SEED, so that any
shifted, repeated or missing stretch changes the file's hash."""
import random
import sys

out, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(out, "wb") as f:
    f.write(random.Random(seed).randbytes(size))
