package tarvo.measurements.nio.hostile;

import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;

import java.time.Duration;
import java.util.function.Consumer;
import tarvo.measurements.nio.PacketCallback;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.Probes;
import tarvo.measurements.nio.RawNetworkStack;

/** Stacks whose log lines run a caller's code, and what the cases around them share. */
final class Hostile {
    static final String LOOPBACK = "127.0.0.1";
    static final int IDENTIFIER = 0x5B21;
    static final int STAMP_OFFSET = 28;

    private Hostile() {
    }

    /** Code that may throw anything, run from inside a log line or a callback. */
    interface Action {
        void run() throws Exception;
    }

    /** The raw stack with a log method that runs an action before it logs. */
    static final class Raw extends RawNetworkStack {
        volatile Consumer<String> onLog;

        @Override
        public void log(String level, String message) {
            Consumer<String> action = onLog;
            if (action != null) action.accept(level + "|" + message);
        }
    }

    /** The same for the second raw stack. */
    static final class Pelkar extends PelkarNetworkStack {
        volatile Consumer<String> onLog;

        @Override
        public void log(String level, String message) {
            Consumer<String> action = onLog;
            if (action != null) action.accept(level + "|" + message);
        }
    }

    /** Runs an action as a log line's consumer, rethrowing what it throws unchecked. */
    static Consumer<String> doing(Action action) {
        return line -> {
            try {
                action.run();
            } catch (RuntimeException e) {
                throw e;
            } catch (Exception e) {
                throw new IllegalStateException(e);
            }
        };
    }

    /** A hang fails the case, not the whole run. */
    static void within(int seconds, Action body) {
        assertTimeoutPreemptively(Duration.ofSeconds(seconds), body::run);
    }

    /** An echo request to 127.0.0.1 with filled checksums. */
    static byte[] echoRequest(int sequence, int payloadLength) {
        return Probes.echoRequest(IDENTIFIER, sequence, payloadLength);
    }

    /** A request too long for any send: the stack logs its failure. */
    static byte[] unsendable() {
        byte[] packet = new byte[70_000];
        System.arraycopy(echoRequest(0, 8), 0, packet, 0, 36);
        return packet;
    }

    static boolean isReply(byte[] packet) {
        int at = (packet[0] & 0x0F) * 4;
        return packet.length >= at + 8 && packet[at] == 0
                && ((packet[at + 4] & 0xFF) | (packet[at + 5] & 0xFF) << 8) == IDENTIFIER;
    }

    static int openSockets() {
        return tarvo.measurements.nio.OpenSockets.count();
    }

    /** A callback without a buffer: runs the action for each packet, answers what it says. */
    static PacketCallback perPacket(PacketAction action) {
        return new PacketCallback() {
            @Override
            public boolean callback() {
                return false;
            }

            @Override
            public boolean callback(byte[] packet, long millis, long micros) {
                try {
                    return action.handle(packet);
                } catch (RuntimeException e) {
                    throw e;
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            }
        };
    }

    interface PacketAction {
        boolean handle(byte[] packet) throws Exception;
    }
}
