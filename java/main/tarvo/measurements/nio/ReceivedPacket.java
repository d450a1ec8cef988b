package tarvo.measurements.nio;

/** One received packet with its two receive times. */
public final class ReceivedPacket {
    public final byte[] data;
    /** Milliseconds since 1970. */
    public final long receiveTimeMillis;
    /** Microseconds on the clock of the send times. */
    public final long receiveTimeMicros;

    public ReceivedPacket(byte[] data, long receiveTimeMillis, long receiveTimeMicros) {
        this.data = data;
        this.receiveTimeMillis = receiveTimeMillis;
        this.receiveTimeMicros = receiveTimeMicros;
    }
}
