"""Writes a test payload: SIZE pseudo-random bytes from SEED, so that any
shifted, repeated or missing stretch changes the file's hash. The bytes go
out 64 MiB at a time (the same bytes as one piece, since each piece is a
whole number of the generator's 32-bit words), so any size can be made."""
import random
import sys

PIECE = 64 << 20

out, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
generator = random.Random(seed)
with open(out, "wb") as f:
    while size > 0:
        f.write(generator.randbytes(min(size, PIECE)))
        size -= PIECE
