package tarvo.measurements.nio.packet.builder;

import java.util.Arrays;

/** Byte helpers shared by the builder tests. */
final class HeaderBytes {
    private HeaderBytes() {
    }

    /** Bytes from hex pairs separated by spaces, e.g. "45 00 00 14". */
    static byte[] hex(String text) {
        String[] pairs = text.trim().split("\\s+");
        byte[] bytes = new byte[pairs.length];
        for (int i = 0; i < pairs.length; i++) {
            bytes[i] = (byte) Integer.parseInt(pairs[i], 16);
        }
        return bytes;
    }

    static byte[] concat(byte[]... parts) {
        int length = 0;
        for (byte[] part : parts) {
            length += part.length;
        }
        byte[] all = new byte[length];
        int at = 0;
        for (byte[] part : parts) {
            System.arraycopy(part, 0, all, at, part.length);
            at += part.length;
        }
        return all;
    }

    static byte[] range(byte[] bytes, int from, int to) {
        return Arrays.copyOfRange(bytes, from, to);
    }

    static int unsigned16(byte[] bytes, int at) {
        return ((bytes[at] & 0xFF) << 8) | (bytes[at + 1] & 0xFF);
    }

    /**
     * Ones'-complement sum of the big-endian 16-bit words in [from, to),
     * folded to 16 bits: 0xFFFF over a region whose checksum is right.
     */
    static int foldedSum(byte[] bytes, int from, int to) {
        long sum = 0;
        int i = from;
        for (; i + 1 < to; i += 2) {
            sum += unsigned16(bytes, i);
        }
        if (i < to) {
            sum += (bytes[i] & 0xFF) << 8;
        }
        while (sum > 0xFFFF) {
            sum = (sum >>> 16) + (sum & 0xFFFF);
        }
        return (int) sum;
    }
}
