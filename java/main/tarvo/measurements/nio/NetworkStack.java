package tarvo.measurements.nio;

import tarvo.measurements.nio.error.MeasurementException;

/**
 * The calls common to the measurement stacks. Every object of one stack class
 * shares that class's one native stack; call it from one thread at a time.
 * Times are microseconds on one monotonic clock unless a name says otherwise.
 */
public interface NetworkStack extends AutoCloseable {
    /**
     * Opens the stack on the first address; fails if it is open already. On the raw stacks an IPv6
     * address (a form of RFC 4291, read as {@link tarvo.measurements.nio.packet.builder.Ipv6Addresses#parse}
     * reads it) opens them for IPv6, anything else for IPv4 (a dotted quad, read by the rules of
     * Winsock's inet_addr), and a second address of the other family opens that family too:
     * {@code {"192.0.2.1", "2001:db8::1"}} or the other way round. A second address of the same
     * family, or one that is no address, is not read, nor is anything after it. The MAC-level stack
     * chooses its adapter itself and reads none.
     *
     * @param addresses the local address to open on, first; on the raw stacks a second one of the
     *        other family; later ones are not read
     * @throws MeasurementException a {@code MeasurementInitializationException} when the stack is open
     *         already or could not be opened; in the second case its cause, when the library knows one,
     *         is a {@link tarvo.measurements.nio.error.NativeFailure} with the reason
     */
    void init(String[] addresses) throws MeasurementException;

    /** Closes the stack; nothing happens when it is not open. Packets registered stay registered. */
    @Override
    void close();

    /**
     * Waits for packets until less than 100 ms of the timeout remain and hands each to the
     * buffer, the callback, or the buffer with a batch callback. A callback answering true
     * ends the wait early.
     *
     * @param timeoutMillis how long to wait, in milliseconds
     * @param buffer takes each packet, or null
     * @param callback told of packets, per packet without a buffer and per batch with one; or null
     * @throws MeasurementException when the stack is not open, buffer and callback are both null,
     *         one of them lacks a method the library calls, or a receive is already running
     */
    void receive(long timeoutMillis, PacketBuffer buffer, PacketCallback callback) throws MeasurementException;

    /**
     * Schedules a copy of the packet for the next {@link #send()}, to leave timeOffsetMillis
     * after the start of that batch. A timestampOffset of -1 means no send stamp; a
     * checksumFlag of -1 leaves the checksums as they are after stamping.
     *
     * @param timeOffsetMillis when to send it, in milliseconds after the start of the batch
     * @param packet the packet; a copy is kept, so the array may change afterwards
     * @param timestampOffset where the send stamp goes, in bytes from the start; -1 for none
     * @param checksumFlag -1 to leave the checksums alone; any other value refreshes them after stamping
     * @throws MeasurementException when the stack is not open, or the packet is too short or has no
     *         room for the stamp at timestampOffset
     */
    void registerPacket(long timeOffsetMillis, byte[] packet, int timestampOffset, int checksumFlag)
            throws MeasurementException;

    /**
     * Schedules a copy of the packet for the next {@link #send()}, as {@link #registerPacket} does,
     * with its offset in microseconds: the batch waits for each packet's microsecond and never sends
     * one before it. Both methods add to one schedule, in registration order.
     *
     * @param offsetMicros when to send it, in microseconds after the start of that batch
     * @param packet the packet; a copy is kept, so the array may change afterwards
     * @param timestampOffset where the send stamp goes, in bytes from the start; -1 for none
     * @param checksumFlag -1 to leave the checksums alone; any other value refreshes them after stamping
     * @throws MeasurementException as {@link #registerPacket}
     */
    void registerPacketMicros(long offsetMicros, byte[] packet, int timestampOffset, int checksumFlag)
            throws MeasurementException;

    /**
     * Drops every packet registered on this object's stack and not yet taken by a {@link #send()},
     * whoever registered it; a batch already sending goes on. Works open or closed.
     */
    void clearSchedule();

    /**
     * Sends every registered packet on its offset and returns their send times in registration order.
     * The schedule is empty afterwards.
     *
     * @return one send time per packet in microseconds (each stack class says what it reports); -1 for
     *         a packet that was not sent
     * @throws MeasurementException when the stack is not open
     */
    long[] send() throws MeasurementException;

    /**
     * Sends one packet at once; returns its send time, or -1 when the send failed. The stamp and
     * checksums go into a copy: the array is left as it was.
     *
     * @param packet the packet
     * @param timestampOffset where the send stamp goes, in bytes from the start; -1 for none
     * @param checksumFlag -1 to leave the checksums alone; any other value refreshes them after stamping
     * @return the send time in microseconds, or -1
     * @throws MeasurementException when the stack is not open, or the packet is too short or has no
     *         room for the stamp at timestampOffset
     */
    long sendPacket(byte[] packet, int timestampOffset, int checksumFlag) throws MeasurementException;

    /**
     * Sleeps delayMillis, then sends the packet unchanged; the third argument is not used.
     *
     * @param packet the packet
     * @param delayMillis how long to sleep first, in milliseconds; a negative delay does not sleep
     * @param extra not used
     * @return the send time in microseconds, or -1 when the send failed
     * @throws MeasurementException when the stack is not open (found after the sleep), or the packet
     *         is too short
     */
    long sendTimedPacket(byte[] packet, int delayMillis, int extra) throws MeasurementException;

    /**
     * The kernel's transmit times of the packets of the last {@link #send()}, {@link #sendPacket} or
     * {@link #sendTimedPacket} made through this object, one per packet in sending order, in
     * microseconds on the clock of the send times. A single send does not wait for its stamp: the
     * library reads it when this is asked (waiting at most until 1 ms after the send), at the
     * stack's next call that is no single send, or at its close, whichever comes first; single
     * sends that nobody asks about leave their stamps in the kernel's queue, and once it is full
     * the kernel drops newer ones. A transmit time is the kernel's software stamp
     * taken as it handed the packet to the interface's driver: later than the send time by the
     * kernel's own path, and what a capture on the sending interface would show. It is -1 where
     * the kernel told none: on Windows; on a kernel that cannot key stamps per send (Linux before
     * 6.13) for the MAC-level stack, and for a raw stack's first send after its init and every
     * send after one failed or two were made at once; for a send that failed or was not made, a
     * stamp still missing 1 ms after the last send of the call or lost to a full queue, and a
     * time that a clock step would have put
     * before its send or more than a second after it. This default knows of no call and returns an
     * empty array.
     *
     * @return the transmit times, a fresh array
     */
    default long[] transmitTimes() {
        return new long[0];
    }

    /**
     * What became of each packet of the last {@link #send()}, {@link #sendPacket} or
     * {@link #sendTimedPacket} made through this object, in sending order: 0 for a packet sent, -1
     * for one the batch did not try (the stack was closed during it, or a log line threw), else
     * the system's error code of the failed send (a Winsock code such as 10040 for a message too
     * long, or the capture driver's Windows error on the MAC-level stack). This default knows of
     * no call and returns an empty array.
     *
     * @return the codes, a fresh array
     */
    default int[] sendErrors() {
        return new int[0];
    }

    /**
     * The stamp each packet of the last {@link #send()} through this object was sent with: the
     * microsecond clock reading the library wrote into it (the raw stacks carry its low 32 bits,
     * the MAC-level stack all of it), -1 for a packet sent without a stamp or not sent. A
     * checker of an answer that quotes only a packet's checksum can test that checksum against
     * this one stamp instead of a range of them. Empty after a single send, which tells none, and
     * in this default.
     *
     * @return the stamps, a fresh array
     */
    default long[] sendStamps() {
        return new long[0];
    }

    /**
     * Packets that this machine's receive queue dropped before the stack could read them (a
     * receive that could not keep up, not the network's loss), as told at the end of each
     * {@link #receive} made through this object, summed since the object was made; 0 where the
     * system does not tell (Windows, the MAC-level stack). This default says 0.
     *
     * @return the count
     */
    default long receiveDrops() {
        return 0;
    }

    /**
     * The reading of the microsecond clock from which the last {@link #send()} through this object
     * counted its packets' offsets: packet i was due at this + its offset, so its send time less
     * that is its lateness. {@link Long#MIN_VALUE} before the first batch. This default says that.
     *
     * @return the batch's start in microseconds, on the clock of the send times
     */
    default long batchStartMicros() {
        return Long.MIN_VALUE;
    }

    /**
     * Whether the last {@link #init} of this object's stack got the kernel to tell transmit times:
     * when false, every entry of {@link #transmitTimes()} is -1 until the next init. This default
     * says false.
     *
     * @return whether the kernel tells transmit times
     */
    default boolean transmitTimesTold() {
        return false;
    }

    /**
     * Opens the stack on one address, as {@link #init(String[])} does with it alone.
     *
     * @param address the local address to open on (a dotted quad, or on the raw stacks an IPv6 address)
     * @throws MeasurementException as {@link #init(String[])}
     */
    default void init(String address) throws MeasurementException {
        init(new String[] {address});
    }

    /**
     * Sleeps delayMillis, then sends the packet unchanged, as {@link #sendTimedPacket(byte[], int, int)}.
     *
     * @param packet the packet
     * @param delayMillis how long to sleep first, in milliseconds
     * @return the send time in microseconds, or -1 when the send failed
     * @throws MeasurementException as {@link #sendTimedPacket(byte[], int, int)}
     */
    default long sendTimedPacket(byte[] packet, int delayMillis) throws MeasurementException {
        return sendTimedPacket(packet, delayMillis, 0);
    }
}
