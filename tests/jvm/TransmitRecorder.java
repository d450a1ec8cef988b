package tarvonio.fixtures;

/** A stack-like object that keeps what the library tells it of its calls, as the stack classes do. */
public class TransmitRecorder extends LoggingObject {
    public long start = Long.MIN_VALUE;
    public long[] times;
    public int[] errors;
    public long serial = -1;
    public int calls;
    /** "index:error" of each failure told while its call ran, and the calls told meanwhile. */
    public final StringBuilder failures = new StringBuilder();
    public long dropped;

    private void batchSent(long batchStart, long[] transmitTimes, int[] sendErrors) {
        start = batchStart;
        times = transmitTimes;
        errors = sendErrors;
        serial = -1;
        ++calls;
    }

    private void sentOne(long sendSerial, int error) {
        serial = sendSerial;
        errors = new int[] {error};
        times = null;
        ++calls;
    }

    private void sendFailedNow(int index, int error) {
        failures.append(index).append(':').append(error).append(" after ").append(calls).append(' ');
    }

    private void receiveDropped(long count) {
        dropped += count;
    }
}
