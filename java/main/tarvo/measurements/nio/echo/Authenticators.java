package tarvo.measurements.nio.echo;

import java.security.SecureRandom;

/**
 * The per-probe authenticators of one target of a run: SipHash-2-4 under a key drawn for the run,
 * over the identifier, the probe's number and the target's nonce (the run's, plus the target's
 * place in it, so that every target of a run has inputs of its own). The key and the nonce never
 * leave this object, so nobody who has not seen a probe can tell its authenticator, and one seen
 * tells nothing about another probe's, another target's or another run's.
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

    /** The same key, for the target at place index of the run: a nonce of its own. */
    Authenticators forTarget(int index) {
        return new Authenticators(mac, nonce + index);
    }

    /** The authenticator of probe number (from 1) to the target with that identifier. */
    long of(int identifier, long number) {
        byte[] message = new byte[18];
        message[0] = (byte) (identifier >>> 8);
        message[1] = (byte) identifier;
        for (int i = 0; i < 8; i++) message[2 + i] = (byte) (number >>> (56 - 8 * i));
        for (int i = 0; i < 8; i++) message[10 + i] = (byte) (nonce >>> (56 - 8 * i));
        return mac.hash(message, 0, message.length);
    }

    @Override
    public String toString() {
        // Never the key: results and test messages print runs.
        return "Authenticators[secret]";
    }
}
