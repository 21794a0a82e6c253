"""Keys a client chooses cannot be made to share a hash bucket.

The fixture builds names that all collide under a seeded MurmurHash2 with
any seed: its 4-byte block mix is invertible, so for a block A there is a
block B whose mix differs from A's only in bit 31. The state multiplier is
odd, so that bit survives the next multiplication, and swapping the next
block the same way cancels it: an 8-byte slot "AA" or "BB" leaves the
state as it was. 17 slots after a prefix give 2**17 names of one length
and one hash. Under a keyed hash they are as good as random.
"""

import time

M = 0x5BD1E995
MASK = 0xFFFFFFFF
M_INV = pow(M, -1, 1 << 32)


def _mix(k):
    k = (k * M) & MASK
    k ^= k >> 24
    return (k * M) & MASK


def _unmix(v):
    v = (v * M_INV) & MASK
    v ^= v >> 24  # the 24-bit shift is its own inverse on 32 bits
    return (v * M_INV) & MASK


def _partner_blocks():
    """Two 4-byte blocks whose mixes differ in bit 31 only. Names are binary
    on the wire, so the partner may hold any bytes."""
    a = int.from_bytes(b"q:ab", "little")
    b = _unmix(_mix(a) ^ 0x80000000)
    assert b != a
    return a.to_bytes(4, "little"), b.to_bytes(4, "little")


def _murmur2(data, seed):
    h = (seed ^ len(data)) & MASK
    for i in range(0, len(data) - len(data) % 4, 4):
        h = ((h * M) & MASK) ^ _mix(int.from_bytes(data[i:i + 4], "little"))
    assert len(data) % 4 == 0
    h ^= h >> 13
    h = (h * M) & MASK
    return h ^ (h >> 15)


def colliding_names(count, slots=17):
    a, b = _partner_blocks()
    names = []
    for n in range(count):
        names.append(b"hsh:" + b"".join((a + a) if (n >> s) & 1 else (b + b) for s in range(slots)))
    return names


def test_fixture_collides_under_every_seed():
    names = colliding_names(64)
    assert len(set(names)) == 64 and len({len(n) for n in names}) == 1
    for seed in (0, 5381, 0x9747B28C, 0xDEADBEEF):
        assert len({_murmur2(n, seed) for n in names}) == 1


def _addjob_seconds(srv, names):
    c = srv.client(timeout=600)
    start = time.perf_counter()
    replies = c.pipeline([("ADDJOB", n, "x", "0") for n in names], timeout=600)
    elapsed = time.perf_counter() - start
    c.close()
    assert all(isinstance(r, type(replies[0])) and str(r).startswith("T-") for r in replies), replies[:3]
    return elapsed


def test_colliding_queue_names_cost_no_more_than_random_ones(server):
    # 10,000 colliding names cost about 75 times as much as random ones under the
    # old hash; the rounds alternate so that load on the machine hits both.
    srv = server()
    per_round = 10000
    colliding = colliding_names(3 * per_round)
    random_like = [b"hsh:" + (b"%0136d" % (n * 7919 + 13)) for n in range(3 * per_round)]
    assert len(random_like[0]) == len(colliding[0])
    t_colliding = t_random = 0.0
    for r in range(3):
        part = slice(r * per_round, (r + 1) * per_round)
        t_colliding += _addjob_seconds(srv, colliding[part])
        t_random += _addjob_seconds(srv, random_like[part])
    ratio = t_colliding / t_random
    print("colliding %.3f s, random %.3f s, ratio %.2f" % (t_colliding, t_random, ratio))
    assert ratio <= 2.0, "colliding names took %.1f times as long as random ones" % ratio
    assert srv.call("QLEN", colliding[0]) == 1
