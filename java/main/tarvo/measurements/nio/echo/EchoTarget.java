package tarvo.measurements.nio.echo;

/**
 * One target of a run: its address, identifier and authenticators, the request every probe to it
 * is copied from, its matcher and its running figures. Guarded by its run's lock.
 */
final class EchoTarget {
    /** Writes probe index's packet into into. */
    interface Writer {
        void write(long index, byte[] into);
    }

    final EchoRun run;
    /** Its place among the run's targets. */
    final int place;
    final String text;
    final EchoPackets.Run ids;
    final EchoMatcher matcher;
    /** What {@link EchoPackets#route} gives its answers. */
    final long routeKey;
    private final byte[] template;
    private final int ipAt;
    /** Where the library writes the send stamp: the start of the ICMP payload; -1 for a trace's probes, which carry none. */
    final int stampOffset;
    /** What the library is told of the checksums: 0 to fill them after stamping, -1 to send them as written. */
    final int checksumFlag;
    /** A trace's probes, written by its own writer; null for echo requests. */
    private final Writer writer;
    final Figures whole = new Figures();
    final WindowFigures window;

    EchoTarget(EchoRun run, int place, String text, EchoPackets.Run ids, EchoMatcher matcher, byte[] template,
            int ipAt, long windowMicros) {
        this(run, place, text, ids, matcher, template, ipAt, windowMicros, null);
    }

    /** A target whose probes writer writes whole, checksums and all, without a stamp. */
    EchoTarget(EchoRun run, int place, String text, EchoPackets.Run ids, EchoMatcher matcher, byte[] template,
            int ipAt, long windowMicros, Writer writer) {
        this.run = run;
        this.writer = writer;
        this.place = place;
        this.text = text;
        this.ids = ids;
        this.matcher = matcher;
        this.template = template;
        this.ipAt = ipAt;
        routeKey = EchoPackets.routeOf(ids.target(), ids.identifier());
        stampOffset = writer != null ? -1 : template.length - ids.payloadBytes();
        checksumFlag = writer != null ? -1 : 0;
        window = new WindowFigures(windowMicros);
    }

    int length() {
        return template.length;
    }

    /** Writes the request of probe index (from 0) into into, which is at least {@link #length()} long. */
    void request(long index, byte[] into) {
        if (writer != null) writer.write(index, into);
        else EchoPackets.requestFrom(template, ipAt, ids, index + 1, into);
    }

    /** What a result told to the listener does to the running figures, told at nowMicros. */
    void account(EchoMatcher.Told told, long nowMicros) {
        Figures part = window.at(nowMicros, whole);
        if (told.duplicate()) {
            whole.duplicate();
            part.duplicate();
        } else if (told.late()) {
            whole.lateAnswer();
            part.lateAnswer();
        } else if (told.replaces()) {
            // A reply in place of an error checked by its checksum alone: one probe, one outcome.
            whole.replaceError(told.result());
            part.replaceError(told.result());
        } else {
            whole.outcome(told.result());
            part.outcome(told.result());
        }
    }

    /** An outcome not from the matcher's answers (a refused send, a probe kept back, a loss at the end). */
    void account(EchoResult result, long nowMicros) {
        Figures part = window.at(nowMicros, whole);
        whole.outcome(result);
        part.outcome(result);
    }
}
