package tarvo.measurements.nio.echo;

/**
 * SipHash-2-4 (Aumasson and Bernstein, 2012): a keyed 64-bit pseudorandom function, fast on short
 * inputs. Without the 128-bit key nobody can tell its value for an input it has not seen, which
 * is what a probe's authenticator needs. The key's halves and the result are read and written
 * least significant byte first, as the reference does.
 */
final class SipHash {
    private final long k0;
    private final long k1;

    /** A function with the key whose first 8 bytes, least significant first, are k0, then k1. */
    SipHash(long k0, long k1) {
        this.k0 = k0;
        this.k1 = k1;
    }

    /** The key as the reference gives it: 16 bytes. */
    static SipHash ofKey(byte[] key) {
        if (key.length != 16) throw new IllegalArgumentException("a SipHash key is 16 bytes, not " + key.length);
        return new SipHash(littleEndian(key, 0, 8), littleEndian(key, 8, 8));
    }

    /** The hash of length bytes of message from offset. */
    long hash(byte[] message, int offset, int length) {
        long[] v = {k0 ^ 0x736f6d6570736575L, k1 ^ 0x646f72616e646f6dL, k0 ^ 0x6c7967656e657261L,
            k1 ^ 0x7465646279746573L};
        int whole = length & ~7;
        for (int at = 0; at < whole; at += 8) compress(v, littleEndian(message, offset + at, 8));
        // The last block: the bytes left over, with the length's low byte on top.
        compress(v, littleEndian(message, offset + whole, length - whole) | ((long) length << 56));
        v[2] ^= 0xFF;
        rounds(v, 4);
        return v[0] ^ v[1] ^ v[2] ^ v[3];
    }

    /** One block, with the two compression rounds of SipHash-2-4. */
    private static void compress(long[] v, long block) {
        v[3] ^= block;
        rounds(v, 2);
        v[0] ^= block;
    }

    private static void rounds(long[] v, int count) {
        long v0 = v[0];
        long v1 = v[1];
        long v2 = v[2];
        long v3 = v[3];
        for (int round = 0; round < count; round++) {
            v0 += v1;
            v1 = Long.rotateLeft(v1, 13) ^ v0;
            v0 = Long.rotateLeft(v0, 32);
            v2 += v3;
            v3 = Long.rotateLeft(v3, 16) ^ v2;
            v0 += v3;
            v3 = Long.rotateLeft(v3, 21) ^ v0;
            v2 += v1;
            v1 = Long.rotateLeft(v1, 17) ^ v2;
            v2 = Long.rotateLeft(v2, 32);
        }
        v[0] = v0;
        v[1] = v1;
        v[2] = v2;
        v[3] = v3;
    }

    private static long littleEndian(byte[] bytes, int at, int count) {
        long value = 0;
        for (int i = 0; i < count; i++) value |= (bytes[at + i] & 0xFFL) << (8 * i);
        return value;
    }
}
