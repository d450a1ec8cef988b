package tarvonio.fixtures;

/** A stack-like object that keeps the transmit times the library hands it, as the stack classes do. */
public class TransmitRecorder extends LoggingObject {
    public long[] times;
    public int calls;

    private void transmitted(long[] handed) {
        times = handed;
        ++calls;
    }

    private void transmitted(long handed) {
        times = new long[] {handed};
        ++calls;
    }
}
