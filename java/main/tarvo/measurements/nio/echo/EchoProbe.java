package tarvo.measurements.nio.echo;

import java.security.SecureRandom;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.Objects;
import java.util.SplittableRandom;
import tarvo.measurements.nio.MacLevelNetworkStack;
import tarvo.measurements.nio.NetworkStack;
import tarvo.measurements.nio.PelkarNetworkStack;
import tarvo.measurements.nio.UnprivilegedNetworkStack;
import tarvo.measurements.nio.error.MeasurementException;
import tarvo.measurements.nio.error.NativeFailure;

/**
 * ICMP echo probes to one or many IPv4 and IPv6 targets (ICMPv6 for IPv6), sent through the
 * library's stacks on the process's {@link EchoEngine}, with replies and ICMP errors matched to
 * the probes they answer. One run may mix both families; a host name resolves to the family
 * {@link #family} asks for.
 * Target t of n gets its probe i round(i × interval + t × interval / n) microseconds after the
 * run's start: the targets take turns, spread evenly over each interval.
 *
 * <pre>{@code
 * EchoResults results = EchoProbe.to("192.0.2.1").count(5).intervalMillis(200).run();
 * for (EchoResult r : results.results()) System.out.println(r);
 * System.out.println(results.summary());
 *
 * EchoRunning running = EchoProbe.to(targets).continuous().intervalMillis(1000).listener(store).start();
 * EchoSnapshot now = running.snapshot();
 * running.cancel();
 * EchoRunResults end = running.await();
 * }</pre>
 *
 * <p>{@link #run()} (a finite run of one target), {@link #start()} and {@link #runAll()} run on
 * the engine, which opens the stacks it needs ({@link EchoStack}) at its first run and closes
 * them an idle time after its last ({@link EchoEngine#idleClose}); runs from any number of
 * threads share them. Each stack class of the library is one native stack per process, so a
 * stack class that somebody opened outside the engine fails the engine's runs with an
 * {@link EchoOpenException} naming it. {@link #using} runs on stacks the caller opened instead,
 * outside the engine, and leaves them open.
 *
 * <p>Each target of a run takes a random identifier of its own, and every probe carries after its
 * send stamp an 8-byte authenticator: SipHash-2-4 over the identifier, the probe's number and the
 * target's nonce, under a key drawn for the run from {@link SecureRandom}. A reply counts only
 * with the authenticator of its probe, so replies to other programs ({@code ping} beside it, even
 * with the same identifier), to other runs, to other targets and to other probes are never taken.
 * A Time Exceeded or Destination Unreachable counts when its quote holds a probe's whole
 * authenticator; a quote that stops before it leaves only the probe's 16-bit ICMP checksum, which
 * a raw stack checks against the probe's real send time once the batch has told it, a few such
 * errors per probe at most; the MAC-level stack, which tells no send times, drops them. No answer
 * counts that arrived before its probe could have left, and a reply checked by its authenticator
 * wins over an error checked by its checksum alone.
 *
 * <p>What the checks rule out: answers from anybody who has not seen the probe, however many they
 * send and whatever identifier, sequence, stamp or checksum they pick; answers timed before their
 * probe left, so no round trip is ever negative. What they cannot rule out: a host on the path that
 * copies a probe can always answer that one probe (and stamp the answer as it likes), and a flood
 * of short-quoted errors for one sequence after its probe left can, with a small chance, get one
 * of them taken for that probe or keep its real short-quoted error out. Every answer waits for the
 * batch that sent its probe to return and tell the real send time (a slice, at most 20 ms), and
 * counts only when it came after it and before the probe's deadline: so what the listener is told
 * is final, the result the run keeps.
 *
 * <p>Replies are read on the engine's receiving thread while the probes leave. Round trips start
 * at the kernel's transmit time where the library told one, else at the send stamp.
 *
 * <p>An object holds its settings; set them from one thread, before {@code run()}. One run at a
 * time per object; {@link #cancel()} may come from any thread.
 */
public final class EchoProbe {
    static final int MAX_COUNT = 65535;
    static final double MIN_INTERVAL_MILLIS = 0.01;
    static final double MAX_INTERVAL_MILLIS = 3_600_000;
    static final long MAX_TIMEOUT_MILLIS = 3_600_000;
    /** The library's receive buffer is 2048 bytes: a longer reply could never be read. */
    static final int MAX_PAYLOAD = 2048 - EchoPackets.IPV4_HEADER - EchoPackets.ICMP_HEADER;
    /** The same behind the 40-byte IPv6 header the raw stacks write in front of ICMPv6. */
    static final int MAX_IPV6_PAYLOAD = 2048 - EchoPackets.IPV6_HEADER - EchoPackets.ICMP_HEADER;

    private static final SecureRandom RANDOM = new SecureRandom();

    static final Duration MAX_WINDOW = Duration.ofDays(1);
    static final double MAX_RATE = 10_000_000;
    /** One probe per 1000 s: slower caps would put probes past any time a run can last. */
    static final double MIN_RATE = 0.001;

    private final List<String> targets;
    private final String target;
    private List<Targets.Resolved> resolved;
    private EchoFamily family = EchoFamily.FIRST;
    private EchoFamily resolvedFor;
    private int count = 10;
    private boolean continuous;
    private double rateLimit;
    private Duration statisticsWindow = Duration.ofSeconds(60);
    private double intervalMillis = 10;
    private long timeoutMillis = 1000;
    private int payloadBytes = 56;
    private int ttl = 64;
    private int tos;
    private boolean dontFragment = true;
    private EchoAddress source;
    private EchoStack stack = EchoStack.RAW;
    /** Whether stack() chose one: else a refusal of the raw stacks for want of privilege falls back to UNPRIVILEGED. */
    private boolean stackChosen;
    /** Winsock's "permission denied", as the library tells every refused socket. */
    private static final int WSAEACCES = 10013;
    private NetworkStack callerSender;
    private NetworkStack callerListener;
    private EchoListener listener;
    private EchoLog log;
    private EchoRun.Hooks hooks = EchoRun.Hooks.NONE;
    /** A trace's probes instead of echo requests; null for an echo run. */
    private EchoRun.Path path;

    // Guarded by runState: a cancel that comes before the run exists is kept for it.
    private final Object runState = new Object();
    private boolean running;
    private EchoRun current;
    private boolean cancelPending;

    private EchoProbe(List<String> targets) {
        this.targets = List.copyOf(targets);
        this.target = this.targets.get(0);
    }

    /**
     * Probes to a target: an IPv4 address in dotted form, an IPv6 address in a form of RFC 4291
     * (without a zone index; an IPv4-mapped one is probed as the IPv4 address it holds), or a
     * host name, which the first {@link #run()} resolves (a blocking lookup, once for the object)
     * to the address {@link #family} chooses: by default the first the resolver gives.
     *
     * @param target the address or name
     * @return a probe with the defaults: 10 probes 10 ms apart, 1000 ms timeout, 56 payload
     *         bytes, TTL 64, TOS 0, DF set, the raw stacks
     * @throws IllegalArgumentException for an empty target
     */
    public static EchoProbe to(String target) {
        return to(List.of(checked(target)));
    }

    /**
     * Probes to several targets in one run, each with its own identifier, authenticators and
     * results: IPv4 or IPv6 addresses or names, in any mix, each name resolved once (at the first
     * run) as {@link #family} asks; a name that does not resolve fails the run, naming it, before
     * anything is sent. A target the kernel has no route to changes nothing for the others, as in
     * fping: it sends from the first routed target's source of its family, and on the raw stacks
     * each of its probes is {@link EchoStatus#SEND_FAILED} with the kernel's refusal (10065,
     * 10051) while it has no route; only a run none of whose targets has a route fails, naming
     * the first.
     * Every target gets {@link #count} probes {@link #intervalMillis} apart; the targets' probes
     * take turns, spread evenly over each interval.
     *
     * @param first the first target
     * @param more the others, in order
     * @return a probe with the defaults of {@link #to(String)}
     * @throws IllegalArgumentException for an empty target
     * @throws NullPointerException for a null target, or null for more (naming "more")
     */
    public static EchoProbe to(String first, String... more) {
        Objects.requireNonNull(more, "more");
        List<String> all = new ArrayList<>(1 + more.length);
        all.add(checked(first));
        for (String target : more) all.add(checked(target));
        return new EchoProbe(all);
    }

    /**
     * Probes to every target of a collection, in its iteration order, as {@link #to(String, String...)}.
     *
     * @param targets one or more addresses or names
     * @return a probe with the defaults of {@link #to(String)}
     * @throws IllegalArgumentException for no target or an empty one
     */
    public static EchoProbe to(Collection<String> targets) {
        Objects.requireNonNull(targets, "targets");
        if (targets.isEmpty()) throw new IllegalArgumentException("no target");
        List<String> all = new ArrayList<>(targets.size());
        for (String target : targets) all.add(checked(target));
        return new EchoProbe(all);
    }

    private static String checked(String target) {
        Objects.requireNonNull(target, "target");
        if (target.isEmpty()) throw new IllegalArgumentException("the target is empty");
        return target;
    }

    /**
     * How many probes a run sends to each target, with sequence numbers 1 to count; a finite run.
     *
     * @param probes 1 to 65535
     * @return this
     * @throws IllegalArgumentException outside that range
     */
    public EchoProbe count(int probes) {
        if (probes < 1 || probes > MAX_COUNT) throw new IllegalArgumentException("count out of 1.." + MAX_COUNT + ": " + probes);
        count = probes;
        continuous = false;
        return this;
    }

    /**
     * No count: the run probes every target until it is cancelled ({@link EchoRunning#cancel()}),
     * streaming each result to the listener and keeping none, with running statistics
     * ({@link EchoRunning#snapshot()}). Its memory grows with the targets and the probes in flight,
     * never with the probes sent. Sequence numbers go on past 65535 with 0, as ping's do. Needs
     * an interval above 0, and fewer than 32,768 probes of a target in flight: a timeout shorter
     * than 32,768 intervals. {@link #count} makes the run finite again.
     *
     * @return this
     */
    public EchoProbe continuous() {
        continuous = true;
        return this;
    }

    /**
     * A cap on the probes a run sends per second over all its targets: where the schedule would
     * send faster, its probes are spaced 1/rate apart instead, each target's interval growing to
     * the targets' count over the rate. 0, the default, caps nothing: the schedule alone decides.
     *
     * @param probesPerSecond 0, or 0.001 (one probe per 1000 s) to 10,000,000
     * @return this
     * @throws IllegalArgumentException outside that, or not a number
     */
    public EchoProbe rateLimit(double probesPerSecond) {
        if (!(probesPerSecond == 0 || probesPerSecond >= MIN_RATE && probesPerSecond <= MAX_RATE)) {
            throw new IllegalArgumentException("rate limit neither 0 nor in " + MIN_RATE + ".." + (long) MAX_RATE
                    + " probes/s: " + probesPerSecond);
        }
        rateLimit = probesPerSecond;
        return this;
    }

    /**
     * The sliding window of the running statistics ({@link EchoStatistics#window()}): outcomes
     * told within its last length, in steps of a tenth of it.
     *
     * @param window 10 ms to one day; 60 s unless set
     * @return this
     * @throws IllegalArgumentException outside that range
     */
    public EchoProbe statisticsWindow(Duration window) {
        Objects.requireNonNull(window, "window");
        if (window.compareTo(Duration.ofMillis(10)) < 0 || window.compareTo(MAX_WINDOW) > 0) {
            throw new IllegalArgumentException("statistics window out of 10 ms..1 day: " + window);
        }
        statisticsWindow = window;
        return this;
    }

    /**
     * The time between one target's probes: its probe i (from 0) leaves round(i × interval ×
     * 1000) µs after the run's start, plus its share of the interval in a run of many targets
     * (target k of n: k × interval / n).
     *
     * @param millis 0 (all at once), or 0.01 to 3 600 000
     * @return this
     * @throws IllegalArgumentException outside that range, or not a number
     */
    public EchoProbe intervalMillis(double millis) {
        if (!(millis == 0 || millis >= MIN_INTERVAL_MILLIS && millis <= MAX_INTERVAL_MILLIS)) {
            throw new IllegalArgumentException("interval neither 0 nor in " + MIN_INTERVAL_MILLIS + ".."
                    + (long) MAX_INTERVAL_MILLIS + " ms: " + millis);
        }
        intervalMillis = millis;
        return this;
    }

    /**
     * How long each probe waits for its answer: a probe unanswered this long after its send is
     * {@link EchoStatus#LOST} at that moment, told to the listener within 100 ms of it; an answer
     * that arrived then or later is late ({@link EchoListener#late}), judged by its arrival stamp,
     * however soon the engine looked at the time. A finite run ends when every probe has an
     * outcome, so at the latest this long after its last probe left.
     *
     * @param millis 0 (no answer counts: every probe is lost) to 3 600 000
     * @return this
     * @throws IllegalArgumentException outside that range
     */
    public EchoProbe timeoutMillis(long millis) {
        if (millis < 0 || millis > MAX_TIMEOUT_MILLIS) {
            throw new IllegalArgumentException("timeout out of 0.." + MAX_TIMEOUT_MILLIS + " ms: " + millis);
        }
        timeoutMillis = millis;
        return this;
    }

    /**
     * The ICMP payload of each probe: the send stamp (4 bytes on the raw stacks, 8 on the
     * MAC-level stack), the probe's 8-byte authenticator, then filler.
     *
     * @param bytes 12 (raw) or 16 (MAC-level) to 2020 (2000 for IPv6 targets, whose replies come
     *        behind a 40-byte header); checked against the stack and the targets by {@link #run()}
     * @return this
     * @throws IllegalArgumentException outside 12..2020
     */
    public EchoProbe payloadBytes(int bytes) {
        if (bytes < minimumPayload(EchoStack.RAW) || bytes > MAX_PAYLOAD) {
            throw new IllegalArgumentException("payload out of " + minimumPayload(EchoStack.RAW) + ".." + MAX_PAYLOAD
                    + " bytes: " + bytes);
        }
        payloadBytes = bytes;
        return this;
    }

    /**
     * The probes' time to live; of probes to IPv6 targets, their hop limit ({@link #hopLimit}
     * is the same setting by its IPv6 name).
     *
     * @param hops 1 to 255
     * @return this
     * @throws IllegalArgumentException outside that range
     */
    public EchoProbe ttl(int hops) {
        if (hops < 1 || hops > 255) throw new IllegalArgumentException("ttl out of 1..255: " + hops);
        ttl = hops;
        return this;
    }

    /**
     * The probes' hop limit: {@link #ttl} by its IPv6 name, for both families alike.
     *
     * @param hops 1 to 255
     * @return this
     * @throws IllegalArgumentException outside that range
     */
    public EchoProbe hopLimit(int hops) {
        if (hops < 1 || hops > 255) throw new IllegalArgumentException("hop limit out of 1..255: " + hops);
        ttl = hops;
        return this;
    }

    /**
     * Which addresses of a host name the run probes: by default {@link EchoFamily#FIRST}, the
     * first the resolver gives; {@link EchoFamily#IPV4} or {@link EchoFamily#IPV6} (as ping's
     * {@code -4} and {@code -6}, refusing an address of the other family), or
     * {@link EchoFamily#BOTH}, a name's IPv4 and IPv6 address as two targets. Names are
     * resolved anew at the next run when this changes.
     *
     * @param which the family
     * @return this
     */
    public EchoProbe family(EchoFamily which) {
        family = Objects.requireNonNull(which, "family");
        return this;
    }

    /**
     * The probes' type of service byte; of probes to IPv6 targets, their traffic class.
     *
     * @param typeOfService 0 to 255
     * @return this
     * @throws IllegalArgumentException outside that range
     */
    public EchoProbe tos(int typeOfService) {
        if (typeOfService < 0 || typeOfService > 255) throw new IllegalArgumentException("tos out of 0..255: " + typeOfService);
        tos = typeOfService;
        return this;
    }

    /**
     * Whether the probes to IPv4 targets carry the don't-fragment bit (as ping's {@code -M do};
     * the default). IPv6 has no such bit: routers never fragment, and a probe larger than the
     * path draws a Packet Too Big.
     *
     * @param set true to set it
     * @return this
     */
    public EchoProbe dontFragment(boolean set) {
        dontFragment = set;
        return this;
    }

    /**
     * This machine's address to send from and to listen on, for the targets of its family; by
     * default (and for targets of the other family) the address the kernel would send from to
     * reach each target. The unprivileged stack sends from that default alone: a run on it with
     * another source is refused.
     *
     * @param address a dotted quad or an IPv6 address (a form of RFC 4291), or null for the default
     * @return this
     * @throws IllegalArgumentException when it is neither
     */
    public EchoProbe source(String address) {
        EchoAddress parsed = null;
        if (address != null) {
            parsed = Targets.source(address);
            if (parsed == null) throw new IllegalArgumentException("source is not an IPv4 or IPv6 address: " + address);
        }
        source = parsed;
        return this;
    }

    /**
     * Which stacks {@link #run()} opens. Every stack probes both families; the MAC-level stack
     * sends IPv6 frames to the IPv6 router its init learned, and fails a run of IPv6 targets
     * before it sends when it learned none. Without this call a run opens the raw stacks, and
     * where the system refuses them for want of privilege, the unprivileged stack
     * ({@link EchoStack#UNPRIVILEGED}); named here, a stack is the only one tried.
     *
     * @param which the stack
     * @return this
     */
    public EchoProbe stack(EchoStack which) {
        stack = Objects.requireNonNull(which, "stack");
        stackChosen = true;
        return this;
    }

    /**
     * Runs on stacks the caller has opened, and leaves them open: the sender sends, the
     * listener receives on a helper thread meanwhile (both may be the one MAC-level stack). The
     * stack kind follows the sender's class. The caller must not use them during the run, nor any other
     * object of their classes: every object of a stack class shares that class's one native
     * stack and its one schedule, so another object's registering, clearing or sending meanwhile
     * mixes its packets into the run's batches.
     * Packets registered on the sender and not sent are dropped: the run clears the schedule
     * before it registers its own. A filter the caller set on a MAC-level stack must let echo
     * replies and ICMP errors to the source through. The run does not go through the engine: it
     * has a sending thread and a receiving thread of its own, and hands the schedule to the
     * sender in slices of at most 20 ms, each registered once the last one has returned and sent
     * when its first probe is due; a send failure reaches the listener when its slice has been
     * sent. A schedule without gaps is late at each slice's start by the time it takes to
     * register it, as one stack cannot begin a batch while its last one ends. The raw stacks
     * must be open on the families of the targets (an IPv4 and an IPv6 address to their init
     * for both): a probe of a family the sender was not opened on fails to send with 10047.
     *
     * @param sender an open stack to send with
     * @param listener an open stack to listen with; the sender itself for the MAC-level stack
     * @return this
     * @throws IllegalArgumentException for a MAC-level sender with another listener, or a raw
     *         sender with the MAC-level listener
     */
    public EchoProbe using(NetworkStack sender, NetworkStack listener) {
        Objects.requireNonNull(sender, "sender");
        Objects.requireNonNull(listener, "listener");
        boolean frames = kindOf(sender) == EchoStack.MAC_LEVEL;
        if (frames && listener != sender) {
            throw new IllegalArgumentException("a MAC-level sender listens itself: pass it as the listener too");
        }
        if (!frames && listener instanceof MacLevelNetworkStack) {
            throw new IllegalArgumentException("a raw sender needs a raw listener");
        }
        callerSender = sender;
        callerListener = listener;
        stack = kindOf(sender);
        return this;
    }

    private static EchoStack kindOf(NetworkStack sender) {
        if (sender instanceof MacLevelNetworkStack) return EchoStack.MAC_LEVEL;
        if (sender instanceof UnprivilegedNetworkStack) return EchoStack.UNPRIVILEGED;
        return sender instanceof PelkarNetworkStack ? EchoStack.PELKAR : EchoStack.RAW;
    }

    /**
     * Who is told about each result as it comes.
     *
     * @param told the listener, or null for none
     * @return this
     */
    public EchoProbe listener(EchoListener told) {
        listener = told;
        return this;
    }

    /**
     * Where the log lines of the engine's stacks go while this run goes (those of opening them
     * when this run opens them); by default the stack classes' own {@code log}, which writes to
     * {@code java.util.logging}. Lines are handed, in order, to the run's listener thread, never
     * taken on the thread that sends. A receiver that throws does not disturb the stacks:
     * {@code run()} and {@code await()} throw its first exception at the end.
     *
     * @param lines the receiver, or null for the default
     * @return this
     */
    public EchoProbe log(EchoLog lines) {
        log = lines;
        return this;
    }

    /**
     * A finite run of one target: sends its probes, waits until each has an outcome (an answer,
     * or its timeout after its send) and answers what became of each.
     *
     * @return one result per probe and their summary
     * @throws EchoOpenException when a stack is open in this process outside the engine or cannot be opened
     * @throws MeasurementException when the target cannot be resolved or has no route, or a
     *         stack fails during the run (a run started after that gets the stacks opened anew)
     * @throws IllegalStateException when this object is running already, or is continuous, has
     *         more than one target or probes {@link EchoFamily#BOTH} ({@link #runAll()} and
     *         {@link #start()} run those)
     * @throws IllegalArgumentException when the payload is too short for the MAC-level stack's stamp
     */
    public EchoResults run() throws MeasurementException {
        if (targets.size() > 1 || continuous || family == EchoFamily.BOTH) {
            throw new IllegalStateException("run() is for a finite run of one target: use runAll() or start()");
        }
        return runAll().targets().get(0);
    }

    /**
     * Starts a run of any number of targets, finite or continuous, and returns at once with its
     * handle; the probes leave and are answered on the engine's threads, the listener is told on a
     * thread of the run's own. Names are resolved and the stacks opened (or joined) before this
     * returns, so their failures are thrown here, before anything is sent.
     *
     * @return the running run
     * @throws EchoOpenException when a stack cannot be opened, or a stack class is open in this
     *         process outside the engine
     * @throws MeasurementException when a target cannot be resolved, or none has a route
     * @throws IllegalStateException when this object is running already
     * @throws IllegalArgumentException when the settings do not fit the stack or the run
     */
    public EchoRunning start() throws MeasurementException {
        synchronized (runState) {
            if (running) throw new IllegalStateException("this echo probe is running already");
            running = true;
        }
        boolean started = false;
        try {
            EchoRunning handle = begin();
            started = true;
            return handle;
        } finally {
            if (!started) ended();
        }
    }

    /** The run has ended (or never began): the object may run again. */
    private void ended() {
        synchronized (runState) {
            running = false;
            current = null;
            cancelPending = false;
        }
    }

    /**
     * A run to its end: {@code start().await()}.
     *
     * @return every target's results and the run's summary
     * @throws MeasurementException as {@link #start()} and {@link EchoRunning#await()}
     */
    public EchoRunResults runAll() throws MeasurementException {
        return start().await();
    }

    /**
     * Ends the run in progress soon, from any thread (a listener's included), as
     * {@link EchoRunning#cancel()}: no probe is handed to the stacks after this, those handed over
     * already leave with their batch (a slice of 20 ms at most), and then the probes sent and
     * unanswered become {@link EchoStatus#LOST}, those not sent {@link EchoStatus#NOT_SENT}. A
     * cancel while the run still resolves its targets or opens its stacks ends it once they are
     * open, with no probe sent. Nothing happens when no run is in progress.
     */
    public void cancel() {
        EchoRun run;
        synchronized (runState) {
            run = current;
            // Still resolving or opening: the run is cancelled as soon as it exists.
            if (run == null && running) cancelPending = true;
        }
        if (run != null) run.cancel();
    }

    private void checkContinuous(RunSchedule schedule) {
        if (!continuous) return;
        if (schedule.intervalMicros <= 0) {
            throw new IllegalArgumentException("a continuous run needs an interval above 0 (or a rate limit)");
        }
        if (timeoutMillis * 1000.0 / schedule.intervalMicros >= 32_768) {
            throw new IllegalArgumentException("a continuous run keeps fewer than 32,768 probes of a target in flight:"
                    + " the timeout of " + timeoutMillis + " ms must be shorter than 32,768 intervals of "
                    + schedule.intervalMicros / 1000 + " ms");
        }
    }

    /** The stamp and the authenticator. */
    static int minimumPayload(EchoStack stack) {
        return (stack == EchoStack.MAC_LEVEL ? 8 : 4) + EchoPackets.AUTHENTICATOR_BYTES;
    }

    /**
     * Tests only: what runs at points of each run (between registering a batch and sending it).
     *
     * @param points the hooks
     * @return this
     */
    EchoProbe hooks(EchoRun.Hooks points) {
        hooks = Objects.requireNonNull(points, "hooks");
        return this;
    }

    /**
     * A trace's probes (flow-stable, TTL rising every perHop probes) in place of echo requests:
     * see {@link TraceProbes}.
     *
     * @param trace the trace's flow and hops
     * @return this
     */
    EchoProbe path(EchoRun.Path trace) {
        path = trace;
        return this;
    }

    /** Checks the settings, resolves the targets (once), finds the sources and joins the engine. */
    private EchoRunning begin() throws MeasurementException {
        // The caller's sender decides, whatever stack() said after using().
        EchoStack stack = callerSender != null ? kindOf(callerSender) : this.stack;
        if (payloadBytes < minimumPayload(stack)) {
            throw new IllegalArgumentException("the MAC-level stack's probes need at least " + minimumPayload(stack)
                    + " payload bytes: " + payloadBytes);
        }
        RunSchedule schedule = new RunSchedule(targets.size(), continuous ? RunSchedule.ENDLESS : count, intervalMillis,
                rateLimit);
        checkContinuous(schedule);
        if (resolved == null || resolvedFor != family) {
            resolved = Targets.resolve(targets, family);
            resolvedFor = family;
        }
        int places = resolved.size();
        List<String> texts = new ArrayList<>(places);
        EchoAddress[] addresses = new EchoAddress[places];
        for (int t = 0; t < places; t++) {
            texts.add(resolved.get(t).text());
            addresses[t] = resolved.get(t).address();
        }
        if (texts.size() != targets.size()) {
            // A name probed on both families is two targets: the schedule is checked again for them.
            schedule = new RunSchedule(places, continuous ? RunSchedule.ENDLESS : count, intervalMillis, rateLimit);
            checkContinuous(schedule);
        }
        for (EchoAddress address : addresses) {
            if (stack == EchoStack.MAC_LEVEL && address.loopback()) {
                throw new MeasurementException("the MAC-level stack sends Ethernet frames to a gateway; "
                        + address.text() + " is a loopback address");
            }
            if (address.ipv6() && payloadBytes > MAX_IPV6_PAYLOAD) {
                throw new IllegalArgumentException("probes to " + address.text() + " carry at most " + MAX_IPV6_PAYLOAD
                        + " payload bytes (their replies come behind a 40-byte IPv6 header): " + payloadBytes);
            }
        }
        EchoAddress[] sources = new EchoAddress[places];
        Targets.routeSources(addresses, sources, source);
        if (stack == EchoStack.MAC_LEVEL) {
            // One source of each family: the first target's of that family.
            for (int t = 0; t < places; t++) {
                for (int first = 0; first < t; first++) {
                    if (addresses[first].ipv6() != addresses[t].ipv6()) continue;
                    if (!sources[t].equals(sources[first])) {
                        throw new MeasurementException("the MAC-level stack listens on one source of each family: these"
                                + " targets are reached from " + sources[first].text() + " and " + sources[t].text()
                                + " (see source())");
                    }
                    break;
                }
            }
        }
        // The engine's raw stacks listen on every address: each source must be this machine's.
        if (callerSender == null && stack != EchoStack.MAC_LEVEL) Targets.checkLocal(sources, stack);
        // The engine opens it on every address: the kernel chooses each source. A caller's may be bound to one.
        if (callerSender == null && stack == EchoStack.UNPRIVILEGED) checkRoutedSource(addresses, source);
        Authenticators keys = Authenticators.random(RANDOM);
        EchoRun.Settings settings = new EchoRun.Settings(texts, addresses, sources,
                continuous ? RunSchedule.ENDLESS : count, intervalMillis, rateLimit, timeoutMillis, payloadBytes,
                minimumPayload(stack) - EchoPackets.AUTHENTICATOR_BYTES, ttl, tos, dontFragment, listener, log,
                statisticsWindow.toNanos() / 1000, hooks, keys, new SplittableRandom(RANDOM.nextLong()), path);
        Throwable rawRefusal = null;
        while (true) {
            EchoDispatcher dispatcher = new EchoDispatcher();
            Engine engine = callerSender != null ? Engine.over(callerSender, callerListener, stack) : Engine.shared(stack);
            EchoRun run = new EchoRun(settings, engine, dispatcher, this::ended);
            boolean cancelled;
            synchronized (runState) {
                current = run;
                cancelled = cancelPending;
            }
            if (cancelled) run.cancel();
            try {
                engine.join(run, stack);
            } catch (MeasurementException | RuntimeException | Error e) {
                // Every call and line handed over is made before the failure is thrown.
                dispatcher.finish();
                dispatcher.join();
                // Where no stack was asked for, a machine that refuses raw sockets still answers echo without them.
                if (!stackChosen && callerSender == null && path == null && stack == EchoStack.RAW && refusedForPrivilege(e)) {
                    try {
                        checkRoutedSource(addresses, source);
                    } catch (MeasurementException cannot) {
                        cannot.addSuppressed(e);
                        throw cannot;
                    }
                    stack = EchoStack.UNPRIVILEGED;
                    rawRefusal = e;
                    continue;
                }
                // Refused both ways: why the raw stacks were, beside it.
                if (rawRefusal != null) e.addSuppressed(rawRefusal);
                throw e;
            }
            return new EchoRunning(run);
        }
    }

    /**
     * The unprivileged stack's requests leave from the address the kernel routes them from: a
     * source of the caller's other than that one would be claimed and not used, and every reply
     * would come to another address than the one the run listens for.
     */
    private static void checkRoutedSource(EchoAddress[] addresses, EchoAddress given) throws MeasurementException {
        if (given == null) return;
        EchoAddress[] routed = new EchoAddress[addresses.length];
        Targets.routeSources(addresses, routed, null);
        for (int t = 0; t < addresses.length; t++) {
            if (given.ipv6() == addresses[t].ipv6() && !given.equals(routed[t])) {
                throw new MeasurementException("the unprivileged stack sends from the address the kernel chooses: "
                        + routed[t].text() + " to reach " + addresses[t].text() + ", not " + given.text()
                        + " (see source())");
            }
        }
    }

    /** Whether the raw stacks did not open because this process may not open raw sockets. */
    static boolean refusedForPrivilege(Throwable failure) {
        if (!(failure instanceof EchoOpenException)) return false;
        for (Throwable cause = failure.getCause(); cause != null; cause = cause.getCause()) {
            if (cause instanceof NativeFailure native_) return native_.socketError() == WSAEACCES;
        }
        return false;
    }
}
