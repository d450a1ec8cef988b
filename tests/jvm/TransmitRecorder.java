package tarvonio.fixtures;

/** A stack-like object that keeps what the library tells it of its calls, as the stack classes do. */
public class TransmitRecorder extends LoggingObject {
    public long start = Long.MIN_VALUE;
    public long[] times;
    public int[] errors;
    /** The serial of the last single send, 0 for none, or its error negated; MIN_VALUE after a batch. */
    public long singleSend = Long.MIN_VALUE;
    public int calls;
    /** "index:error" of each failure told while its call ran, and the batches told before it. */
    public final StringBuilder failures = new StringBuilder();
    public long dropped;

    public long[] stamps;

    private void batchSent(long batchStart, long[] transmitTimes, int[] sendErrors, long[] sendStamps) {
        start = batchStart;
        stamps = sendStamps;
        times = transmitTimes;
        errors = sendErrors;
        singleSend = Long.MIN_VALUE;
        ++calls;
    }

    private void sendFailedNow(int index, int error) {
        failures.append(index).append(':').append(error).append(" after ").append(calls).append(' ');
    }

    private void receiveDropped(long count) {
        dropped += count;
    }
}
