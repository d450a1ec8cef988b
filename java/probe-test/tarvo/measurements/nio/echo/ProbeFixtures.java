package tarvo.measurements.nio.echo;

import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.OptionalLong;

/**
 * Results as a run would give them, for the probe's formatting tests: the echo API makes
 * them only from a run, so this sits in its package. Times are microseconds on the run's clock.
 */
public final class ProbeFixtures {
    private final String target;
    private final String address;
    private final String source;
    private final int identifier;
    private final EchoStack stack;
    private final long startMicros;
    private final Instant start;
    private final List<EchoResult> results = new ArrayList<>();
    private boolean told;
    private String adapterMac;
    private String gatewayMac;
    private boolean cancelled;
    private int duplicates;
    private OptionalLong localDrops = OptionalLong.of(0);
    private long elapsedMillis;

    public ProbeFixtures(String target, String address, String source, int identifier, EchoStack stack,
            Instant start, long startMicros) {
        this.target = target;
        this.address = address;
        this.source = source;
        this.identifier = identifier;
        this.stack = stack;
        this.start = start;
        this.startMicros = startMicros;
        if (stack == EchoStack.MAC_LEVEL) localDrops = OptionalLong.empty();
    }

    public ProbeFixtures transmitTimesTold(boolean value) {
        told = value;
        return this;
    }

    public ProbeFixtures link(String adapter, String gateway) {
        adapterMac = adapter;
        gatewayMac = gateway;
        return this;
    }

    public ProbeFixtures cancelled(boolean value) {
        cancelled = value;
        return this;
    }

    public ProbeFixtures duplicates(int count) {
        duplicates = count;
        return this;
    }

    public ProbeFixtures localDrops(long count) {
        localDrops = OptionalLong.of(count);
        return this;
    }

    public ProbeFixtures elapsedMillis(long millis) {
        elapsedMillis = millis;
        return this;
    }

    /** A reply; sent or tx may be null (not told), rtt runs from tx where there is one. */
    public ProbeFixtures reply(int seq, long scheduledMillis, Long sent, Long tx, long arrival, int ttl, int bytes) {
        results.add(replied(seq, scheduledMillis, sent, tx, arrival, ttl, bytes));
        return this;
    }

    /** The reply a listener is told as it arrives: its round trip from the stamp. */
    public EchoResult liveReply(int seq, long scheduledMillis, long sent, long arrival, int ttl, int bytes) {
        return replied(seq, scheduledMillis, sent, null, arrival, ttl, bytes);
    }

    private EchoResult replied(int seq, long scheduledMillis, Long sent, Long tx, long arrival, int ttl, int bytes) {
        EchoResult.Builder b = new EchoResult.Builder(seq, EchoStatus.REPLY, scheduledMillis * 1000).address(address)
                .reply(ttl, bytes, address).times(sent, tx, arrival)
                .rtt(tx != null ? arrival - tx : arrival - sent, tx != null);
        if (sent != null) b.lateness(sent - startMicros - scheduledMillis * 1000);
        return b.build();
    }

    /**
     * A Time Exceeded (11) or Destination Unreachable (3) about a probe sent at sent; to an IPv6
     * address, ICMPv6's types (3 Time Exceeded, 1 Destination Unreachable, 2 Packet Too Big).
     */
    public ProbeFixtures error(int seq, long scheduledMillis, long sent, long arrival, String from, int type, int code) {
        results.add(complaint(seq, scheduledMillis, sent, arrival, from, type, code));
        return this;
    }

    public EchoResult complaint(int seq, long scheduledMillis, long sent, long arrival, String from, int type, int code) {
        return complaint(seq, scheduledMillis, sent, arrival, from, type, code, 0);
    }

    /** The same, with the next hop's MTU that a fragmentation-needed error or a Packet Too Big names (0: none). */
    public EchoResult complaint(int seq, long scheduledMillis, long sent, long arrival, String from, int type, int code,
            int mtu) {
        return new EchoResult.Builder(seq, EchoPackets.statusOf(address.indexOf(':') >= 0, type),
                scheduledMillis * 1000).address(address).rtt(arrival - sent, false).reply(64, null, from).icmp(type, code).nextHopMtu(mtu)
                .lateness(sent - startMicros - scheduledMillis * 1000).times(sent, null, arrival).build();
    }

    /** A probe that left (at sent, null when not told) and got nothing. */
    public ProbeFixtures lost(int seq, long scheduledMillis, Long sent, Long tx) {
        EchoResult.Builder b = new EchoResult.Builder(seq, EchoStatus.LOST, scheduledMillis * 1000).address(address)
                .times(sent, tx, null);
        if (sent != null) b.lateness(sent - startMicros - scheduledMillis * 1000);
        results.add(b.build());
        return this;
    }

    /** A refused send, with the library's code or null when it gave none. */
    public ProbeFixtures sendFailed(int seq, long scheduledMillis, Integer code) {
        results.add(new EchoResult.Builder(seq, EchoStatus.SEND_FAILED, scheduledMillis * 1000).address(address)
                .sendError(code).build());
        return this;
    }

    public ProbeFixtures notSent(int seq, long scheduledMillis) {
        results.add(new EchoResult.Builder(seq, EchoStatus.NOT_SENT, scheduledMillis * 1000).address(address).build());
        return this;
    }

    /** A run of several targets as {@link EchoRunning#await()} gives it, the whole run's summary from theirs. */
    public static EchoRunResults together(boolean cancelled, EchoResults... targets) {
        List<EchoSummary> parts = new ArrayList<>();
        long elapsed = 0;
        for (EchoResults target : targets) {
            parts.add(target.summary());
            elapsed = Math.max(elapsed, target.summary().elapsedMillis());
        }
        return new EchoRunResults(List.of(targets), EchoSummary.of(parts, OptionalLong.of(0), elapsed), cancelled);
    }

    public EchoResults build() {
        return new EchoResults(target, address, source, identifier, stack, told, adapterMac, gatewayMac, start,
                startMicros, cancelled, results, duplicates, localDrops, elapsedMillis);
    }
}
