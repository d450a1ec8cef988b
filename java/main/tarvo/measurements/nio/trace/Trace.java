package tarvo.measurements.nio.trace;

import java.security.SecureRandom;
import java.util.Objects;
import tarvo.measurements.nio.echo.EchoEngine;
import tarvo.measurements.nio.echo.EchoFamily;
import tarvo.measurements.nio.echo.EchoStack;
import tarvo.measurements.nio.error.MeasurementException;

/**
 * A flow-stable traceroute to one IPv4 or IPv6 target, on the echo engine's raw stacks ({@link
 * EchoEngine}), beside any echo runs. Every hop is probed in one schedule: probes of TTL
 * firstHop to maxHop, probesPerHop each, leave within a few milliseconds, so a trace takes
 * about one round trip and the timeout; it ends at the hop where the destination answered (or
 * an unreachable did), once every hop before it has its outcome.
 *
 * <pre>{@code
 * TraceResults path = Trace.to("192.0.2.9").method(TraceMethod.UDP).run();
 * System.out.println(path);
 *
 * TraceRunning mtr = Trace.to("2001:db8::9").rounds(0).intervalMillis(1000).start();
 * TraceSnapshot now = mtr.snapshot();
 * mtr.cancel();
 * }</pre>
 *
 * <p>Flow-stable: all probes of a trace belong to one flow ({@link #flowId}), whose addresses,
 * protocol, ports or ICMP identifier and checksum (and IPv6 flow label) stay the same, so a
 * router that balances per flow sends them all one way. Authenticated as echo probes are: each
 * probe carries an 8-byte authenticator under a key drawn for the trace, and an error counts
 * only when its quote holds the probe with it, after the probe's send and before its timeout;
 * nobody off the path can add a hop. A router that quotes less than the authenticator (RFC 792's
 * eight bytes) is taken for silent.
 *
 * <p>An object holds its settings; set them from one thread, before {@code run()}. One run at a
 * time per object; {@link #cancel()} may come from any thread.
 */
public final class Trace {
    static final int MAX_TTL = 255;
    static final int MAX_PROBES_PER_HOP = 10;
    static final long MAX_TIMEOUT_MILLIS = 3_600_000;
    static final int MAX_FLOW_ID = 0xFFFF;
    private static final SecureRandom RANDOM = new SecureRandom();

    /** What one trace is. */
    record Settings(String target, EchoFamily family, String source, EchoStack stack, TraceMethod method, int flowId,
            int firstHop, int maxHop, int perHop, double spacingMillis, long timeoutMillis, int tos) {
    }

    private final String target;
    private int firstHop = 1;
    private int maxHop = 30;
    private int probesPerHop = 3;
    private TraceMethod method = TraceMethod.ICMP;
    private int flowId = RANDOM.nextInt(MAX_FLOW_ID + 1);
    private long timeoutMillis = 1000;
    private double spacingMillis = 0.02;
    private EchoFamily family = EchoFamily.FIRST;
    private String source;
    private EchoStack stack = EchoStack.RAW;
    private int tos;
    private TraceListener listener;
    private int rounds;
    private double intervalMillis = 1000;

    // Guarded by this: the round going on.
    private TraceRound current;
    private TraceDiscovery discovery;
    private boolean running;

    private Trace(String target) {
        this.target = target;
    }

    /**
     * A trace to a target: an IPv4 address, an IPv6 address (RFC 4291's forms), or a host name,
     * resolved at each run to the address {@link #family} chooses.
     *
     * @param target the address or name
     * @return a trace with the defaults: TTL 1 to 30, 3 probes of each, ICMP, a random flow,
     *         1000 ms timeout, the raw stacks
     * @throws IllegalArgumentException for an empty target
     */
    public static Trace to(String target) {
        Objects.requireNonNull(target, "target");
        if (target.isEmpty()) throw new IllegalArgumentException("the target is empty");
        return new Trace(target);
    }

    /**
     * The first TTL probed (traceroute's {@code -f}).
     *
     * @param ttl 1 to 255, at most maxHop when run
     * @return this
     * @throws IllegalArgumentException outside that
     */
    public Trace firstHop(int ttl) {
        if (ttl < 1 || ttl > MAX_TTL) throw new IllegalArgumentException("first hop out of 1.." + MAX_TTL + ": " + ttl);
        firstHop = ttl;
        return this;
    }

    /**
     * The last TTL probed (traceroute's {@code -m}).
     *
     * @param ttl 1 to 255
     * @return this
     * @throws IllegalArgumentException outside that
     */
    public Trace maxHop(int ttl) {
        if (ttl < 1 || ttl > MAX_TTL) throw new IllegalArgumentException("max hop out of 1.." + MAX_TTL + ": " + ttl);
        maxHop = ttl;
        return this;
    }

    /**
     * Probes of each TTL (traceroute's {@code -q}).
     *
     * @param probes 1 to 10
     * @return this
     * @throws IllegalArgumentException outside that
     */
    public Trace probesPerHop(int probes) {
        if (probes < 1 || probes > MAX_PROBES_PER_HOP) {
            throw new IllegalArgumentException("probes per hop out of 1.." + MAX_PROBES_PER_HOP + ": " + probes);
        }
        probesPerHop = probes;
        return this;
    }

    /**
     * How it probes.
     *
     * @param how ICMP (the default) or UDP
     * @return this
     */
    public Trace method(TraceMethod how) {
        method = Objects.requireNonNull(how, "method");
        return this;
    }

    /**
     * The flow every probe belongs to: it chooses the ICMP identifier and checksum, or the UDP
     * source port (from 32768) and destination port (from 33434), and on IPv6 the flow label
     * (the flow id + 1). Two traces of one flow draw the same path through per-flow balancers.
     * Random unless set. A flow another run probes the same target with now fails the run.
     *
     * @param flow 0 to 65535
     * @return this
     * @throws IllegalArgumentException outside that
     */
    public Trace flowId(int flow) {
        if (flow < 0 || flow > MAX_FLOW_ID) throw new IllegalArgumentException("flow id out of 0.." + MAX_FLOW_ID + ": " + flow);
        flowId = flow;
        return this;
    }

    /**
     * How long each probe waits for its answer after its send (traceroute's {@code -w}).
     *
     * @param millis 0 to 3 600 000
     * @return this
     * @throws IllegalArgumentException outside that
     */
    public Trace timeoutMillis(long millis) {
        if (millis < 0 || millis > MAX_TIMEOUT_MILLIS) {
            throw new IllegalArgumentException("timeout out of 0.." + MAX_TIMEOUT_MILLIS + " ms: " + millis);
        }
        timeoutMillis = millis;
        return this;
    }

    /**
     * The time between two probes of the schedule (0.02 ms unless set): routers that limit
     * their errors' rate may want more.
     *
     * @param millis 0 (all at once), or 0.01 to 1000
     * @return this
     * @throws IllegalArgumentException outside that
     */
    public Trace spacingMillis(double millis) {
        if (!(millis == 0 || millis >= 0.01 && millis <= 1000)) {
            throw new IllegalArgumentException("spacing neither 0 nor in 0.01..1000 ms: " + millis);
        }
        spacingMillis = millis;
        return this;
    }

    /**
     * Which address of a host name is traced, as for echo runs; {@link EchoFamily#BOTH} is not
     * one path.
     *
     * @param which FIRST (the default), IPV4 or IPV6
     * @return this
     * @throws IllegalArgumentException for BOTH
     */
    public Trace family(EchoFamily which) {
        Objects.requireNonNull(which, "family");
        if (which == EchoFamily.BOTH) throw new IllegalArgumentException("a trace follows one family's path");
        family = which;
        return this;
    }

    /**
     * This machine's address to send from; by default the route's.
     *
     * @param address an IPv4 or IPv6 address, or null for the default
     * @return this
     */
    public Trace source(String address) {
        source = address;
        return this;
    }

    /**
     * Which of the engine's raw stacks opens first (as for echo runs).
     *
     * @param which RAW (the default) or PELKAR
     * @return this
     * @throws IllegalArgumentException for the MAC-level and the unprivileged stack
     */
    public Trace stack(EchoStack which) {
        Objects.requireNonNull(which, "stack");
        // The unprivileged stack sends echo requests with the system's identifier alone: no UDP, no flow of ours.
        if (which != EchoStack.RAW && which != EchoStack.PELKAR) {
            throw new IllegalArgumentException("a trace runs on the raw stacks");
        }
        stack = which;
        return this;
    }

    /**
     * The probes' type of service (IPv6: traffic class).
     *
     * @param typeOfService 0 to 255
     * @return this
     * @throws IllegalArgumentException outside that
     */
    public Trace tos(int typeOfService) {
        if (typeOfService < 0 || typeOfService > 255) throw new IllegalArgumentException("tos out of 0..255: " + typeOfService);
        tos = typeOfService;
        return this;
    }

    /**
     * Who is told about each probe and round as they come.
     *
     * @param told the listener, or null for none
     * @return this
     */
    public Trace listener(TraceListener told) {
        listener = told;
        return this;
    }

    /**
     * How many rounds {@link #start()} runs, mtr-style.
     *
     * @param count 0 (until cancelled, the default) or more
     * @return this
     * @throws IllegalArgumentException below 0
     */
    public Trace rounds(int count) {
        if (count < 0) throw new IllegalArgumentException("rounds below 0: " + count);
        rounds = count;
        return this;
    }

    /**
     * The time from one round's start to the next one's, as mtr's {@code -i}; a round that
     * takes longer is followed at once.
     *
     * @param millis 0 to 3 600 000; 1000 unless set
     * @return this
     * @throws IllegalArgumentException outside that
     */
    public Trace intervalMillis(double millis) {
        if (!(millis >= 0 && millis <= MAX_TIMEOUT_MILLIS)) {
            throw new IllegalArgumentException("interval out of 0.." + MAX_TIMEOUT_MILLIS + " ms: " + millis);
        }
        intervalMillis = millis;
        return this;
    }

    Settings settings() {
        if (firstHop > maxHop) throw new IllegalArgumentException("first hop " + firstHop + " past max hop " + maxHop);
        return new Settings(target, family, source, stack, method, flowId, firstHop, maxHop, probesPerHop, spacingMillis,
                timeoutMillis, tos);
    }

    TraceListener listenerOrNone() {
        return listener != null ? listener : new TraceListener() {
        };
    }

    /**
     * One trace: sends its probes, waits until the hops up to the one that ends it have their
     * outcomes (at most the timeout after the last probe left), and answers its hops.
     *
     * @return the trace's results
     * @throws MeasurementException when the target cannot be resolved or has no route, the
     *         flow is another run's now, or a stack fails
     * @throws IllegalStateException when this object runs already
     * @throws IllegalArgumentException when the first hop is past the last
     */
    public TraceResults run() throws MeasurementException {
        Settings settings = settings();
        TraceListener told = listenerOrNone();
        TraceRound round = new TraceRound(settings, told);
        synchronized (this) {
            if (running) throw new IllegalStateException("this trace is running already");
            running = true;
            current = round;
        }
        try {
            TraceResults results = round.run();
            told.finished(results);
            return results;
        } finally {
            synchronized (this) {
                running = false;
                current = null;
            }
        }
    }

    /**
     * Multipath discovery (the Multipath Detection Algorithm's stopping rule at 95% confidence,
     * {@link MdaStoppingRule#CONFIDENCE_95}): first this trace's own flow as {@link #run()}
     * traces it, to find where the path ends; then rounds of new flows (flow ids flowId + 1,
     * flowId + 2, …), one probe of each TTL per flow, every round's flows in one schedule over
     * the TTLs still open, until every responder (and this host, before the first TTL) has had
     * as many flows probe past it as the rule asks for the distinct next hops they drew: 6 for
     * one next hop, 11 for two, then 16, 21, 27, 33, 38, 44, 51, 57 (see {@link
     * MdaStoppingRule}). A round sends what the neediest responder lacks, divided by its share of
     * the flows that reached its TTL: a diamond of two branches takes three to five rounds, each
     * about a round trip (the timeout where a hop is silent). A hop nobody answered in a flow is
     * one next hop, {@link TraceGraph#SILENT}; the destination and an unreachable's sender have
     * none. At most {@value TraceDiscovery#MAX_FLOWS} flows in {@value TraceDiscovery#MAX_ROUNDS}
     * rounds. The method, hops, timeout, spacing and stacks are this trace's; the listener hears
     * the first trace's probes only. Flows are per flow: a router that balances per packet shows
     * as several responders of one flow's hop.
     *
     * @return the hop graph, every flow's trace, and the counts
     * @throws MeasurementException as {@link #run()}, for any of the flows
     * @throws IllegalStateException when this object runs already
     * @throws IllegalArgumentException when the first hop is past the last
     */
    public TraceMultipath multipath() throws MeasurementException {
        return multipath(MdaStoppingRule.CONFIDENCE_95);
    }

    /**
     * Multipath discovery as {@link #multipath()}, by another stopping rule.
     *
     * @param rule the rule, e.g. {@link MdaStoppingRule#withFailureBound(double)}
     * @return the hop graph, every flow's trace, and the counts
     * @throws MeasurementException as {@link #run()}, for any of the flows
     * @throws IllegalStateException when this object runs already
     * @throws IllegalArgumentException when the first hop is past the last
     */
    public TraceMultipath multipath(MdaStoppingRule rule) throws MeasurementException {
        Objects.requireNonNull(rule, "rule");
        TraceDiscovery run = new TraceDiscovery(settings(), listenerOrNone(), rule);
        synchronized (this) {
            if (running) throw new IllegalStateException("this trace is running already");
            running = true;
            discovery = run;
        }
        try {
            return run.run();
        } finally {
            synchronized (this) {
                running = false;
                discovery = null;
            }
        }
    }

    /**
     * Starts rounds of the trace ({@link #rounds}, one each {@link #intervalMillis}) on a thread
     * of their own, with running statistics per hop, and returns at once.
     *
     * @return the running rounds
     * @throws IllegalArgumentException when the first hop is past the last
     */
    public TraceRunning start() {
        return new TraceRunning(settings(), listenerOrNone(), rounds, intervalMillis);
    }

    /**
     * Ends the trace {@link #run()} or {@link #multipath()} runs soon, from any thread: no probe leaves after this, and
     * its results are what it had, cancelled. Nothing happens when none runs.
     */
    public void cancel() {
        TraceRound round;
        TraceDiscovery finding;
        synchronized (this) {
            round = current;
            finding = discovery;
        }
        if (round != null) round.cancel();
        if (finding != null) finding.cancel();
    }
}
