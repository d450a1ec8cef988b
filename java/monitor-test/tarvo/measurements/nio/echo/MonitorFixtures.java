package tarvo.measurements.nio.echo;

/**
 * Results as a run's listener is told them, for the monitor's tests: the echo API makes them only
 * from a run, so this sits in its package.
 */
public final class MonitorFixtures {
    private MonitorFixtures() {
    }

    public static EchoResult reply(String address, long rttMicros, long latenessMicros) {
        return new EchoResult.Builder(1, EchoStatus.REPLY, 0).target(address).address(address).reply(64, 64, address)
                .rtt(rttMicros, true).lateness(latenessMicros).build();
    }

    public static EchoResult lost(String address, long latenessMicros) {
        return new EchoResult.Builder(1, EchoStatus.LOST, 0).target(address).address(address).lateness(latenessMicros)
                .build();
    }

    /** An ICMP error of the address's family's numbers. */
    public static EchoResult error(String address, int type, int code, long latenessMicros) {
        return new EchoResult.Builder(1, EchoPackets.statusOf(address.indexOf(':') >= 0, type), 0).target(address)
                .address(address).reply(64, null, "192.0.2.254").icmp(type, code).rtt(100, false)
                .lateness(latenessMicros).build();
    }

    public static EchoResult sendFailed(String address, int code) {
        return new EchoResult.Builder(1, EchoStatus.SEND_FAILED, 0).target(address).address(address).sendError(code)
                .build();
    }

    public static EchoResult notSent(String address) {
        return new EchoResult.Builder(1, EchoStatus.NOT_SENT, 0).target(address).address(address).build();
    }

    /** The same outcomes at a probe's offset in its run's schedule, for the latency picture's intervals. */
    public static EchoResult reply(String address, long rttMicros, long latenessMicros, long scheduledMicros) {
        return new EchoResult.Builder(1, EchoStatus.REPLY, scheduledMicros).target(address).address(address)
                .reply(64, 64, address).rtt(rttMicros, true).lateness(latenessMicros).build();
    }

    public static EchoResult lost(String address, long latenessMicros, long scheduledMicros) {
        return new EchoResult.Builder(1, EchoStatus.LOST, scheduledMicros).target(address).address(address)
                .lateness(latenessMicros).build();
    }

    public static EchoResult error(String address, int type, int code, long latenessMicros, long scheduledMicros) {
        return new EchoResult.Builder(1, EchoPackets.statusOf(address.indexOf(':') >= 0, type), scheduledMicros)
                .target(address).address(address).reply(64, null, "192.0.2.254").icmp(type, code).rtt(100, false)
                .lateness(latenessMicros).build();
    }

    public static EchoResult sendFailed(String address, int code, long scheduledMicros) {
        return new EchoResult.Builder(1, EchoStatus.SEND_FAILED, scheduledMicros).target(address).address(address)
                .sendError(code).build();
    }

    public static EchoResult notSent(String address, long scheduledMicros) {
        return new EchoResult.Builder(1, EchoStatus.NOT_SENT, scheduledMicros).target(address).address(address).build();
    }
}
