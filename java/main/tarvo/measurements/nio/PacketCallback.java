package tarvo.measurements.nio;

/** Told about received packets; answering true ends the receive call. */
public interface PacketCallback {
    /**
     * Called after each batch of more than the callback buffer size packets added to the buffer.
     *
     * @return true to end the receive call
     */
    boolean callback();

    /**
     * Called for each packet when the receive call has no buffer.
     *
     * @param packet a new array holding the packet
     * @param packetReceiveTime wall-clock receive time, milliseconds since 1970
     * @param packetMicrosecReceiveTime receive time on the microsecond clock of the send times
     * @return true to end the receive call
     */
    boolean callback(byte[] packet, long packetReceiveTime, long packetMicrosecReceiveTime);
}
