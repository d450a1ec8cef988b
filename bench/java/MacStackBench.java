import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.logging.Level;
import java.util.logging.Logger;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.PacketBuffer;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.filter.PacketFilters;
import tarvo.measurements.nio.packet.builder.IcmpPacketBuilder;
import tarvo.measurements.nio.packet.builder.MacLevelIPHeaderBuilder;

/**
 * The Java half of mac_stack_bench: the C++ program starts a VM in the near namespace of
 * its veth pair, calls these static methods and does the statistics, the bare loops and
 * the far end's flood itself.
 */
public final class MacStackBench {
    static final int PAYLOAD = 16;
    static final int IDENTIFIER = 0x5B3E;
    /** The EtherType of the far end's flood (IEEE local experimental). */
    static final int FLOOD_ETHERTYPE = 0x88B5;

    // Held so the level set here survives: JUL keeps loggers weakly.
    private static final Logger STACK_LOG = Logger.getLogger(MacLevelNetworkStack.class.getName());
    private static final MacLevelNetworkStack STACK = new MacLevelNetworkStack();

    private MacStackBench() {
    }

    /** Starts the driver and opens the adapter the stack chooses; its lines would only clutter the table. */
    public static void open() throws MeasurementException {
        STACK_LOG.setLevel(Level.WARNING);
        STACK.init((String[]) null);
    }

    /** Closes the device and stops the driver service. */
    public static void close() {
        STACK.close();
    }

    /** The MAC address of the adapter the stack chose. */
    public static byte[] sourceMac() {
        return STACK.getSourceMac();
    }

    /**
     * An echo request frame with the link header the stack has set up, the 8-byte stamp
     * at the start of its payload, checksums filled.
     */
    public static byte[] echoRequest(String source, String target) {
        byte[] head = MacLevelIPHeaderBuilder.buildHeader(source, target, 64, 0, 1, 1, 8 + PAYLOAD);
        byte[] icmp = IcmpPacketBuilder.buildIcmpHeader(8, IDENTIFIER, 1);
        byte[] frame = new byte[head.length + icmp.length + PAYLOAD];
        System.arraycopy(head, 0, frame, 0, head.length);
        System.arraycopy(icmp, 0, frame, head.length, icmp.length);
        for (int i = head.length + icmp.length; i < frame.length; i++) frame[i] = (byte) i;
        MacLevelIPHeaderBuilder.fillIPChecksum(frame);
        return frame;
    }

    /** Lets only echo replies to the address with our identifier through, as a measurement would. */
    public static void filterRepliesTo(String address) throws MeasurementException {
        STACK.setPacketFilter(PacketFilters.echoRepliesTo(address, IDENTIFIER));
    }

    /** count sendPacket calls back to back: {elapsed ns, failed sends}. */
    public static long[] sendPacketLoop(byte[] frame, int count, int timestampOffset, int checksumFlag)
            throws MeasurementException {
        long failed = 0;
        long start = System.nanoTime();
        for (int i = 0; i < count; i++) {
            if (STACK.sendPacket(frame, timestampOffset, checksumFlag) < 0) failed++;
        }
        long elapsed = System.nanoTime() - start;
        return new long[] {elapsed, failed};
    }

    /** Counts what one receive delivers, keeping nothing. */
    static final class CountingBuffer implements PacketBuffer {
        long delivered;
        long flood;
        long bytes;

        @Override
        public void addPacket(byte[] packet, int length, long packetReceiveTime, long packetMicrosecReceiveTime) {
            delivered++;
            bytes += length;
            if (length >= 14 && ((packet[12] & 0xFF) << 8 | (packet[13] & 0xFF)) == FLOOD_ETHERTYPE) flood++;
        }

        @Override
        public void clear() {
        }
    }

    /**
     * One receive that runs for about millis (the loop stops when less than 100 ms of its
     * timeout remain): {delivered, flood frames, bytes, elapsed ns}.
     */
    public static long[] receiveFor(long millis) throws MeasurementException {
        CountingBuffer counter = new CountingBuffer();
        long start = System.nanoTime();
        STACK.receive(millis + 100, counter, null);
        long elapsed = System.nanoTime() - start;
        return new long[] {counter.delivered, counter.flood, counter.bytes, elapsed};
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
