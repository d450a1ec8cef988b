package tarvo.measurements.nio.echo;

import java.security.SecureRandom;

/**
 * The per-probe authenticators of one run: SipHash-2-4 under a key drawn for the run, over the
 * identifier, the sequence and the run's nonce. The key and the nonce never leave this object,
 * so nobody who has not seen a probe can tell its authenticator, and one seen tells nothing about
 * another sequence's or another run's.
 */
final class Authenticators {
    /** The authenticator's length in a probe, after the stamp. */
    static final int BYTES = 8;

    private final SipHash mac;
    private final long nonce;

    Authenticators(SipHash mac, long nonce) {
        this.mac = mac;
        this.nonce = nonce;
    }

    /** A fresh key and nonce from the system's strong random source. */
    static Authenticators random(SecureRandom random) {
        byte[] key = new byte[16];
        random.nextBytes(key);
        return new Authenticators(SipHash.ofKey(key), random.nextLong());
    }

    /** The authenticator of probe seq of the run with that identifier. */
    long of(int identifier, int seq) {
        byte[] message = new byte[12];
        message[0] = (byte) (identifier >>> 8);
        message[1] = (byte) identifier;
        message[2] = (byte) (seq >>> 8);
        message[3] = (byte) seq;
        for (int i = 0; i < 8; i++) message[4 + i] = (byte) (nonce >>> (56 - 8 * i));
        return mac.hash(message, 0, message.length);
    }

    @Override
    public String toString() {
        // Never the key: results and test messages print runs.
        return "Authenticators[secret]";
    }
}
