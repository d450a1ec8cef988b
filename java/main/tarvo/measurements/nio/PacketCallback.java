package tarvo.measurements.nio;

/** Told about received packets; answering true ends the receive call. */
public interface PacketCallback {
    /** Called after each batch of more than the callback buffer size packets added to the buffer. */
    boolean callback();

    /** Called for each packet when the receive call has no buffer. */
    boolean callback(byte[] packet, long packetReceiveTime, long packetMicrosecReceiveTime);
}
