package tarvo.measurements.nio;

/** Receives the packets of one receive call. */
public interface PacketBuffer {
    /**
     * Takes one received packet.
     *
     * @param packet a new array holding the packet
     * @param length its length in bytes
     * @param packetReceiveTime wall-clock receive time, milliseconds since 1970
     * @param packetMicrosecReceiveTime receive time on the microsecond clock of the send times
     */
    void addPacket(byte[] packet, int length, long packetReceiveTime, long packetMicrosecReceiveTime);

    /** Called after each batch callback of a receive call with both a buffer and a callback. */
    void clear();
}
