"""The decoder's hash of name and value bytes, bit for bit, and names picked by it.

The memo is keyed by this 32-bit hash; a text's first slot is the hash's
top bits, as many as the table has slots (MEMO_FIRST_SLOT_BITS in the call's
record). The mirror lets a test crowd one first slot, or find names whose
hashes agree in all 32 bits.
"""

from decoder_facts import MEMO_FIRST_SLOT_BITS

M64 = (1 << 64) - 1


def _memo_mix(h, word):
    h = (h ^ word) * 0xBF58476D1CE4E5B9 & M64
    return h ^ (h >> 31)


def memo_hash(raw):
    """The decoder's hash of a run of name or value bytes."""
    n = len(raw)
    head = tail = 0
    if n >= 8:
        head = int.from_bytes(raw[:8], "little")
        for q in range(8, n - 8, 8):
            head = _memo_mix(head, int.from_bytes(raw[q : q + 8], "little"))
        tail = int.from_bytes(raw[n - 8 :], "little")
    elif n >= 4:
        head = int.from_bytes(raw[:4], "little")
        tail = int.from_bytes(raw[n - 4 :], "little")
    elif n > 0:
        head = raw[0] << 16 | raw[n // 2] << 8 | raw[n - 1]
    h = (head + n * 0x9E3779B97F4A7C15) & M64
    h = (h ^ (h >> 32)) * 0xBF58476D1CE4E5B9 & M64
    h ^= tail
    h = (h ^ (h >> 29)) * 0x94D049BB133111EB & M64
    return h >> 32


def first_slot(raw, bits=MEMO_FIRST_SLOT_BITS):
    """The slot of a table of 2**bits slots where the lookup of ``raw`` starts."""
    return memo_hash(raw) >> (32 - bits)


def crowd(count, bits=MEMO_FIRST_SLOT_BITS, top=None, pattern=b"p%05d"):
    """``count`` names of ``pattern`` whose first slots agree (are ``top`` when given), in a table of 2**bits slots."""
    groups = {}
    i = 0
    while True:
        raw = pattern % i
        key = first_slot(raw, bits)
        if top is None or key == top:
            group = groups.setdefault(key, [])
            group.append(raw)
            if len(group) == count:
                return group
        i += 1
