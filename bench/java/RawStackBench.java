import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.logging.Level;
import java.util.logging.Logger;
import tarvo.measurements.nio.PacketBuffer;
import tarvo.measurements.nio.RawNetworkStack;
import tarvo.measurements.nio.echo.EchoProbe;
import tarvo.measurements.nio.echo.EchoResults;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.Icmpv6PacketBuilder;
import tarvo.measurements.nio.packet.builder.RawIPHeaderBuilder;
import tarvo.measurements.nio.packet.builder.RawIPv6HeaderBuilder;

/**
 * The Java half of raw_stack_bench: the C++ program starts a VM, calls these
 * static methods and does the timing statistics and the bare C loops itself.
 */
public final class RawStackBench {
    static final String LOOPBACK = "127.0.0.1";
    static final String LOOPBACK_V6 = "::1";
    /** IPv4 header plus ICMP header: the stamp starts the payload. */
    static final int STAMP_OFFSET = 28;
    /** IPv6 header plus ICMPv6 echo header. */
    static final int IPV6_STAMP_OFFSET = 48;
    static final int PAYLOAD = 16;
    static final int IDENTIFIER = 0x5B3D;

    // Held so the level set here survives: JUL keeps loggers weakly.
    private static final Logger STACK_LOG = Logger.getLogger(RawNetworkStack.class.getName());
    private static final RawNetworkStack STACK = new RawNetworkStack();

    private RawStackBench() {
    }

    /** Opens the stack on loopback; init and close lines would only clutter the table. */
    public static void open() throws MeasurementException {
        STACK_LOG.setLevel(Level.WARNING);
        STACK.init(new String[] {LOOPBACK});
    }

    public static void close() {
        STACK.close();
    }

    /** Opens the stack on both loopbacks, for sends of either family. */
    public static void openBoth() throws MeasurementException {
        STACK.close();
        STACK_LOG.setLevel(Level.WARNING);
        STACK.init(new String[] {LOOPBACK, LOOPBACK_V6});
    }

    /** An ICMPv6 echo request to ::1 with a valid checksum and a 16-byte payload. */
    public static byte[] ipv6EchoRequest(int sequence) {
        byte[] ip = RawIPv6HeaderBuilder.buildHeader(LOOPBACK_V6, LOOPBACK_V6, 64, 0, 58, 0, 8 + PAYLOAD);
        byte[] icmp = Icmpv6PacketBuilder.buildEchoHeader(Icmpv6PacketBuilder.ECHO_REQUEST, IDENTIFIER, sequence);
        byte[] packet = new byte[ip.length + icmp.length + PAYLOAD];
        System.arraycopy(ip, 0, packet, 0, ip.length);
        System.arraycopy(icmp, 0, packet, ip.length, icmp.length);
        for (int i = IPV6_STAMP_OFFSET; i < packet.length; i++) packet[i] = (byte) i;
        RawIPv6HeaderBuilder.fillChecksum(packet);
        return packet;
    }

    /** count sendPacket calls of the IPv6 echo request back to back: {elapsed ns, failed sends}. */
    public static long[] sendIpv6PacketLoop(int count, int timestampOffset, int checksumFlag)
            throws MeasurementException {
        byte[] packet = ipv6EchoRequest(1);
        long failed = 0;
        long start = System.nanoTime();
        for (int i = 0; i < count; i++) {
            if (STACK.sendPacket(packet, timestampOffset, checksumFlag) < 0) failed++;
        }
        long elapsed = System.nanoTime() - start;
        return new long[] {elapsed, failed};
    }

    /** An echo request to 127.0.0.1 with valid checksums and a 16-byte payload. */
    public static byte[] echoRequest(int sequence) {
        byte[] ip = RawIPHeaderBuilder.buildHeader(LOOPBACK, LOOPBACK, 64, 0, 1, sequence, 8 + PAYLOAD);
        byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(8, IDENTIFIER, sequence);
        byte[] packet = new byte[ip.length + icmp.length + PAYLOAD];
        System.arraycopy(ip, 0, packet, 0, ip.length);
        System.arraycopy(icmp, 0, packet, ip.length, icmp.length);
        for (int i = STAMP_OFFSET; i < packet.length; i++) packet[i] = (byte) i;
        RawIPHeaderBuilder.fillIPChecksum(packet);
        return packet;
    }

    /** Registers one stamped echo request per offset and sends the batch; the send times, in order. */
    public static long[] sendSchedule(long[] offsetsMillis) throws MeasurementException {
        for (int i = 0; i < offsetsMillis.length; i++) {
            STACK.registerPacket(offsetsMillis[i], echoRequest(i), STAMP_OFFSET, 0);
        }
        return STACK.send();
    }

    /**
     * The library's bare batch: count stamped echo requests intervalMicros apart, registered in
     * microseconds and sent; each one's lateness against the batch's start as the library told it
     * (Long.MIN_VALUE for a failed send).
     */
    public static long[] bareBatchLateness(int count, long intervalMicros) throws MeasurementException {
        STACK.clearSchedule();
        for (int i = 0; i < count; i++) STACK.registerPacketMicros(i * intervalMicros, echoRequest(i), STAMP_OFFSET, 0);
        long[] times = STACK.send();
        long start = STACK.batchStartMicros();
        long[] late = new long[count];
        for (int i = 0; i < count; i++) late[i] = times[i] < 0 ? Long.MIN_VALUE : times[i] - (start + i * intervalMicros);
        return late;
    }

    /**
     * The same schedule as an echo run to 127.0.0.1 on the stacks the run opens itself (this
     * class's stack is closed meanwhile): the lateness of each probe that left, as its results give it.
     */
    public static long[] echoRunLateness(int count, long intervalMicros) throws MeasurementException {
        STACK.close();
        try {
            EchoResults results = EchoProbe.to(LOOPBACK).count(count).intervalMillis(intervalMicros / 1000.0)
                    .timeoutMillis(200).log((stack, level, message) -> { }).run();
            return results.summary().latenessMicros();
        } finally {
            STACK.init(new String[] {LOOPBACK});
        }
    }

    /**
     * count stamped echo requests registered at offset 0 and sent by one send(): {elapsed ns of the
     * send() call, failed sends, transmit times told}.
     */
    public static long[] batchAtOnce(int count) throws MeasurementException {
        byte[] packet = echoRequest(1);
        for (int i = 0; i < count; i++) STACK.registerPacketMicros(0, packet, STAMP_OFFSET, 0);
        long start = System.nanoTime();
        long[] times = STACK.send();
        long elapsed = System.nanoTime() - start;
        long failed = 0;
        for (long time : times) {
            if (time < 0) failed++;
        }
        long told = 0;
        for (long time : STACK.transmitTimes()) {
            if (time >= 0) told++;
        }
        return new long[] {elapsed, failed, told};
    }

    /** count sendPacket calls back to back: {elapsed ns, failed sends}. */
    public static long[] sendPacketLoop(int count, int timestampOffset, int checksumFlag)
            throws MeasurementException {
        byte[] packet = echoRequest(1);
        long failed = 0;
        long start = System.nanoTime();
        for (int i = 0; i < count; i++) {
            if (STACK.sendPacket(packet, timestampOffset, checksumFlag) < 0) failed++;
        }
        long elapsed = System.nanoTime() - start;
        return new long[] {elapsed, failed};
    }

    /** Counts what one receive delivers, by ICMP type, keeping nothing. */
    static final class CountingBuffer implements PacketBuffer {
        long delivered;
        long requests;
        long replies;
        long bytes;

        @Override
        public void addPacket(byte[] packet, int length, long packetReceiveTime, long packetMicrosecReceiveTime) {
            delivered++;
            bytes += length;
            int headerLength = (packet[0] & 0x0F) * 4;
            if (length > headerLength) {
                int type = packet[headerLength] & 0xFF;
                if (type == 8) requests++;
                else if (type == 0) replies++;
            }
        }

        @Override
        public void clear() {
        }
    }

    /**
     * One receive that runs for about millis (the loop stops when less than
     * 100 ms of its timeout remain): {delivered, echo requests, echo replies,
     * bytes, elapsed ns}.
     */
    public static long[] receiveFor(long millis) throws MeasurementException {
        CountingBuffer counter = new CountingBuffer();
        long start = System.nanoTime();
        STACK.receive(millis + 100, counter, null);
        long elapsed = System.nanoTime() - start;
        return new long[] {counter.delivered, counter.requests, counter.replies, counter.bytes, elapsed};
    }

    /** Empties the stack's receive socket of what earlier parts left in it. */
    public static long drain() throws MeasurementException {
        CountingBuffer counter = new CountingBuffer();
        STACK.receive(250, counter, null);
        return counter.delivered;
    }

    /** Collection counts and times so far, to tell how much of a run the collector took. */
    public static long[] gcTotals() {
        long count = 0;
        long millis = 0;
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            count += Math.max(0, bean.getCollectionCount());
            millis += Math.max(0, bean.getCollectionTime());
        }
        return new long[] {count, millis};
    }

    public static String vmDescription() {
        List<String> collectors = new ArrayList<>();
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            collectors.add(bean.getName());
        }
        return System.getProperty("java.vm.name") + " " + System.getProperty("java.version") + ", "
                + Runtime.getRuntime().availableProcessors() + " CPUs, GC " + String.join("/", collectors);
    }
}
