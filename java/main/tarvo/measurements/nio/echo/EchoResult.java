package tarvo.measurements.nio.echo;

import java.util.Objects;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;

/**
 * What became of one probe: an immutable value. Times are microseconds; where the stack or the
 * outcome cannot tell a value, it is empty.
 */
public final class EchoResult {
    /** A value not told, in the fields below. */
    private static final long NO_LONG = Long.MIN_VALUE;
    private static final int NO_INT = Integer.MIN_VALUE;

    // Plain fields, each Optional made as it is asked for: a run of many targets makes a great
    // many results, and this keeps each one a single object.
    private final String target;
    private final String address;
    private final int sequence;
    private final boolean late;
    private final EchoStatus status;
    private final long rttMicros;
    private final boolean rttFromTransmitTime;
    private final int replyTtl;
    private final int replyBytes;
    private final String from;
    private final long latenessMicros;
    private final int icmpType;
    private final int icmpCode;
    private final int sendError;
    private final int nextHopMtu;
    private final long scheduledMicros;
    private final long sendMicros;
    private final long transmitMicros;
    private final long arrivalMicros;

    private EchoResult(Builder b) {
        target = Objects.requireNonNull(b.target);
        address = Objects.requireNonNull(b.address);
        sequence = b.sequence;
        late = b.late;
        status = Objects.requireNonNull(b.status);
        rttMicros = b.rtt;
        rttFromTransmitTime = b.rtt != NO_LONG && b.rttFromTransmitTime;
        replyTtl = b.replyTtl;
        replyBytes = b.replyBytes;
        from = b.from;
        latenessMicros = b.lateness;
        icmpType = b.icmpType;
        icmpCode = b.icmpCode;
        sendError = b.sendError;
        nextHopMtu = b.nextHopMtu;
        scheduledMicros = b.scheduledMicros;
        sendMicros = b.sendMicros;
        transmitMicros = b.transmitMicros;
        arrivalMicros = b.arrivalMicros;
    }

    /** The round trip, Long.MIN_VALUE for none: for the figures, without a box. */
    long rttValue() {
        return rttMicros;
    }

    /** The lateness, Long.MIN_VALUE for none. */
    long latenessValue() {
        return latenessMicros;
    }

    private static OptionalLong optional(long value) {
        return value == NO_LONG ? OptionalLong.empty() : OptionalLong.of(value);
    }

    private static OptionalInt optional(int value) {
        return value == NO_INT ? OptionalInt.empty() : OptionalInt.of(value);
    }

    /**
     * The target the probe went to, as it was given to {@link EchoProbe#to}.
     *
     * @return an address or a host name
     */
    public String target() {
        return target;
    }

    /**
     * The address the probe went to: the target's, or the one its name resolved to (of a name
     * probed on both families, {@link EchoFamily#BOTH}, the IPv4 or the IPv6 one).
     *
     * @return a dotted quad, or an IPv6 address in RFC 5952's form
     */
    public String address() {
        return address;
    }

    /**
     * Whether this answer came after its probe was told {@link EchoStatus#LOST}: ping's late
     * reply, told to {@link EchoListener#late}, counted in {@link EchoSummary#late()} and
     * {@link EchoStatistics#late()} and in nothing else; its probe stays lost.
     *
     * @return true for a late answer
     */
    public boolean late() {
        return late;
    }

    /**
     * The probe's ICMP sequence number, as a capture shows it: 1 for the first probe of each
     * target. A continuous run goes on past 65535 with 0, 1, ..., as ping does.
     *
     * @return the sequence number, 0 to 65535
     */
    public int sequence() {
        return sequence;
    }

    /**
     * What became of the probe.
     *
     * @return its status
     */
    public EchoStatus status() {
        return status;
    }

    /**
     * The round trip: from the kernel's transmit time where the library told one (see
     * {@link #rttFromTransmitTime()}), else from the send stamp written into the probe, to the
     * arrival of the reply or of the error. Empty for a probe that got neither.
     *
     * @return microseconds, or empty
     */
    public OptionalLong rttMicros() {
        return optional(rttMicros);
    }

    /**
     * Whether {@link #rttMicros()} starts at the kernel's transmit time rather than at the send stamp.
     *
     * @return true for the kernel's transmit time
     */
    public boolean rttFromTransmitTime() {
        return rttFromTransmitTime;
    }

    /**
     * The time to live of the reply or of the error as it arrived; on IPv6 its hop limit.
     *
     * @return the TTL, or empty when neither came
     */
    public OptionalInt replyTtl() {
        return optional(replyTtl);
    }

    /**
     * The ICMP (ICMPv6) bytes of the reply, header included, as ping counts them.
     *
     * @return the byte count, or empty without a reply
     */
    public OptionalInt replyBytes() {
        return optional(replyBytes);
    }

    /**
     * The host that answered, or for an error the host that sent it.
     *
     * @return a dotted quad or an IPv6 address in RFC 5952's form, or empty when neither came
     */
    public Optional<String> from() {
        return Optional.ofNullable(from);
    }

    /**
     * How long after its scheduled moment the probe left: its send time less the run's start (the
     * library's own start of the batch, {@link EchoResults#startMicros()}) and its offset. A result
     * told while the batch still sends counts from the run's clock reading just before it handed
     * the batch over, which is a few microseconds earlier. Empty when it did not leave, and on the
     * MAC-level stack (which tells no send time) when nothing echoed its stamp.
     *
     * @return microseconds, or empty
     */
    public OptionalLong latenessMicros() {
        return optional(latenessMicros);
    }

    /**
     * The type of the error about the probe as it came: ICMP's 11 (Time Exceeded) or 3
     * (Destination Unreachable) for an IPv4 target; for an IPv6 one ICMPv6's 3 (Time Exceeded),
     * 1 (Destination Unreachable) or 2 (Packet Too Big, told as {@link EchoStatus#UNREACHABLE}
     * with {@link #nextHopMtu()}).
     *
     * @return the type, or empty for any status but the two error ones
     */
    public OptionalInt icmpType() {
        return optional(icmpType);
    }

    /**
     * The code of the error about the probe (ICMP's for type 3: 0 network, 1 host, 3 port
     * unreachable, and so on; ICMPv6's for its type 1: 0 no route, 1 administratively prohibited,
     * 3 address unreachable, 4 port unreachable, and so on).
     *
     * @return the code, or empty for any status but the two error ones
     */
    public OptionalInt icmpCode() {
        return optional(icmpCode);
    }

    /**
     * Why a send failed, as the library told it: a Winsock number on the raw stacks (such as 10040,
     * message too long), the capture driver's Windows error on the MAC-level stack (such as 87).
     *
     * @return the number, or empty when the send did not fail or the library gave none
     */
    public OptionalInt sendError() {
        return optional(sendError);
    }

    /**
     * For a Destination Unreachable with code 4 (fragmentation needed and DF set), or an ICMPv6
     * Packet Too Big, the MTU of the next hop that the router named.
     *
     * @return the MTU, or empty when there is none or the router gave 0
     */
    public OptionalInt nextHopMtu() {
        return optional(nextHopMtu);
    }

    /**
     * The probe's offset in the run's schedule in whole milliseconds: {@link #scheduledMicros()}
     * rounded to the nearest.
     *
     * @return milliseconds after the run's start
     */
    public long scheduledMillis() {
        return Math.round(scheduledMicros / 1000.0);
    }

    /**
     * The probe's offset in the run's schedule: round(index × interval) microseconds after the
     * run's start ({@link EchoResults#startMicros()}).
     *
     * @return microseconds after the run's start
     */
    public long scheduledMicros() {
        return scheduledMicros;
    }

    /**
     * When the probe left, on the library's microsecond clock (the clock of
     * {@code System.nanoTime()}, in microseconds): the send time the stack told, or on the
     * MAC-level stack the time its echoed stamp carries.
     *
     * @return microseconds, or empty when it did not leave or nothing tells
     */
    public OptionalLong sendMicros() {
        return optional(sendMicros);
    }

    /**
     * The kernel's transmit time of the probe, on the same clock.
     *
     * @return microseconds, or empty where the library told none
     */
    public OptionalLong transmitMicros() {
        return optional(transmitMicros);
    }

    /**
     * When the reply or the error arrived, on the same clock (the kernel's arrival stamp where
     * the stack has one).
     *
     * @return microseconds, or empty when neither came
     */
    public OptionalLong arrivalMicros() {
        return optional(arrivalMicros);
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof EchoResult)) return false;
        EchoResult that = (EchoResult) other;
        return target.equals(that.target) && address.equals(that.address) && late == that.late && sequence == that.sequence && status == that.status
                && rttMicros == that.rttMicros && rttFromTransmitTime == that.rttFromTransmitTime
                && replyTtl == that.replyTtl && replyBytes == that.replyBytes && Objects.equals(from, that.from)
                && latenessMicros == that.latenessMicros && icmpType == that.icmpType && icmpCode == that.icmpCode
                && sendError == that.sendError && nextHopMtu == that.nextHopMtu
                && scheduledMicros == that.scheduledMicros && sendMicros == that.sendMicros
                && transmitMicros == that.transmitMicros && arrivalMicros == that.arrivalMicros;
    }

    @Override
    public int hashCode() {
        return Objects.hash(target, sequence, status, rttMicros, from, latenessMicros);
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder("EchoResult[");
        if (!target.isEmpty()) text.append(target).append(' ');
        if (!address.isEmpty() && !address.equals(target)) text.append('(').append(address).append(") ");
        text.append("seq=").append(sequence).append(", ").append(status);
        if (late) text.append(" (late)");
        if (from != null) text.append(", from=").append(from);
        if (rttMicros != NO_LONG) {
            text.append(", rtt=").append(rttMicros).append(" us").append(rttFromTransmitTime ? " (transmit time)" : " (stamp)");
        }
        if (replyTtl != NO_INT) text.append(", ttl=").append(replyTtl);
        if (replyBytes != NO_INT) text.append(", bytes=").append(replyBytes);
        if (icmpType != NO_INT) text.append(", icmp=").append(icmpType).append('/').append(icmpCode == NO_INT ? 0 : icmpCode);
        if (nextHopMtu != NO_INT) text.append(", mtu=").append(nextHopMtu);
        if (latenessMicros != NO_LONG) text.append(", late=").append(latenessMicros).append(" us");
        if (sendError != NO_INT) text.append(", error=").append(sendError);
        return text.append(']').toString();
    }

    /** Collects the fields of a result; used by the run only. */
    static final class Builder {
        private String target = "";
        private String address = "";
        private boolean late;
        private final int sequence;
        private EchoStatus status;
        private long rtt = NO_LONG;
        private boolean rttFromTransmitTime;
        private int replyTtl = NO_INT;
        private int replyBytes = NO_INT;
        private String from;
        private long lateness = NO_LONG;
        private int icmpType = NO_INT;
        private int icmpCode = NO_INT;
        private int sendError = NO_INT;
        private int nextHopMtu = NO_INT;
        private final long scheduledMicros;
        private long sendMicros = NO_LONG;
        private long transmitMicros = NO_LONG;
        private long arrivalMicros = NO_LONG;

        Builder(int sequence, EchoStatus status, long scheduledMicros) {
            this.sequence = sequence;
            this.status = status;
            this.scheduledMicros = scheduledMicros;
        }

        Builder target(String text) {
            target = text;
            return this;
        }

        Builder address(String text) {
            address = text;
            return this;
        }

        Builder late(boolean after) {
            late = after;
            return this;
        }

        /** Send, transmit and arrival times; null for one not told. */
        Builder times(Long send, Long transmit, Long arrival) {
            sendMicros = send == null ? NO_LONG : send;
            transmitMicros = transmit == null ? NO_LONG : transmit;
            arrivalMicros = arrival == null ? NO_LONG : arrival;
            return this;
        }

        /** The same without boxes: a time of Long.MIN_VALUE is not told. */
        Builder timesOf(long send, long transmit, long arrival) {
            sendMicros = send;
            transmitMicros = transmit;
            arrivalMicros = arrival;
            return this;
        }

        Builder rtt(long micros, boolean fromTransmitTime) {
            rtt = micros;
            rttFromTransmitTime = fromTransmitTime;
            return this;
        }

        Builder reply(int ttl, Integer bytes, String host) {
            replyTtl = ttl;
            replyBytes = bytes == null ? NO_INT : bytes;
            from = host;
            return this;
        }

        Builder lateness(long micros) {
            lateness = micros;
            return this;
        }

        Builder icmp(int type, int code) {
            icmpType = type;
            icmpCode = code;
            return this;
        }

        Builder nextHopMtu(int mtu) {
            nextHopMtu = mtu > 0 ? mtu : NO_INT;
            return this;
        }

        Builder sendError(Integer code) {
            sendError = code == null ? NO_INT : code;
            return this;
        }

        EchoResult build() {
            return new EchoResult(this);
        }
    }
}
