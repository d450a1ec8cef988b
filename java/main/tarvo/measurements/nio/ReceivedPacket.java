package tarvo.measurements.nio;

/** One received packet with its two receive times. */
public final class ReceivedPacket {
    /** The packet as received, not copied. */
    public final byte[] data;
    /** Milliseconds since 1970. */
    public final long receiveTimeMillis;
    /** Microseconds on the clock of the send times. */
    public final long receiveTimeMicros;

    /**
     * Holds the packet and its times as given.
     *
     * @param data the packet
     * @param receiveTimeMillis receive time, milliseconds since 1970
     * @param receiveTimeMicros receive time, microseconds on the clock of the send times
     */
    public ReceivedPacket(byte[] data, long receiveTimeMillis, long receiveTimeMicros) {
        this.data = data;
        this.receiveTimeMillis = receiveTimeMillis;
        this.receiveTimeMicros = receiveTimeMicros;
    }
}
