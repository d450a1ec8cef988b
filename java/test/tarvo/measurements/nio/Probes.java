package tarvo.measurements.nio;

import java.util.ArrayList;
import java.util.List;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;

/** Echo requests for loopback and a recorder of the stacks' log lines. */
public final class Probes {
    static final String LOOPBACK = "127.0.0.1";
    static final int IDENTIFIER = 0x4A7C;
    /** IPv4 header and ICMP header: the payload, and the send stamp, start here. */
    static final int STAMP_OFFSET = 28;

    private Probes() {
    }

    /** An echo request to 127.0.0.1 with filled checksums; the sequence also fills the payload. */
    static byte[] echoRequest(int sequence, int payloadLength) {
        return echoRequest(IDENTIFIER, sequence, payloadLength);
    }

    /** The same with an identifier of the caller's. */
    public static byte[] echoRequest(int identifier, int sequence, int payloadLength) {
        byte[] ip = RawIPHeaderBuilder.buildHeader(LOOPBACK, LOOPBACK, 64, 0, 1, sequence, 8 + payloadLength);
        byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(8, identifier, sequence);
        byte[] packet = new byte[ip.length + icmp.length + payloadLength];
        System.arraycopy(ip, 0, packet, 0, ip.length);
        System.arraycopy(icmp, 0, packet, ip.length, icmp.length);
        for (int i = STAMP_OFFSET; i < packet.length; i++) packet[i] = (byte) sequence;
        RawIPHeaderBuilder.fillIPChecksum(packet);
        return packet;
    }

    static int icmpType(byte[] packet) {
        return packet[headerLength(packet)] & 0xFF;
    }

    static int sequence(byte[] packet) {
        int at = headerLength(packet) + 6;
        return (packet[at] & 0xFF) | (packet[at + 1] & 0xFF) << 8;
    }

    static int identifier(byte[] packet) {
        int at = headerLength(packet) + 4;
        return (packet[at] & 0xFF) | (packet[at + 1] & 0xFF) << 8;
    }

    /** The 4-byte stamp at the start of the ICMP payload, least significant byte first. */
    static long stamp(byte[] packet) {
        int at = headerLength(packet) + 8;
        return (packet[at] & 0xFFL) | (packet[at + 1] & 0xFFL) << 8 | (packet[at + 2] & 0xFFL) << 16
                | (packet[at + 3] & 0xFFL) << 24;
    }

    static int headerLength(byte[] packet) {
        return (packet[0] & 0x0F) * 4;
    }

    static boolean isOurs(byte[] packet, int type) {
        return packet.length >= 28 && icmpType(packet) == type && identifier(packet) == IDENTIFIER;
    }

    /** Records "LEVEL|message" of everything logged under the stack classes. */
    static final class LogLines extends Handler implements AutoCloseable {
        final List<String> lines = new ArrayList<>();
        private final Logger[] loggers = {
            Logger.getLogger(RawNetworkStack.class.getName()), Logger.getLogger(PelkarNetworkStack.class.getName())
        };

        LogLines() {
            for (Logger logger : loggers) {
                logger.setLevel(Level.ALL);
                logger.setUseParentHandlers(false);
                logger.addHandler(this);
            }
            setLevel(Level.ALL);
        }

        @Override
        public synchronized void publish(LogRecord record) {
            lines.add(record.getLevel().getName() + "|" + record.getMessage());
        }

        synchronized List<String> snapshot() {
            return new ArrayList<>(lines);
        }

        @Override
        public void flush() {
        }

        @Override
        public void close() {
            for (Logger logger : loggers) {
                logger.removeHandler(this);
                logger.setUseParentHandlers(true);
            }
        }
    }
}
