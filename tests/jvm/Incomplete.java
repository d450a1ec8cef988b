package tarvonio.fixtures;

/** Objects that lack a method the receive loop needs. */
public class Incomplete {
    public static class BufferWithoutClear {
        public void addPacket(byte[] packet, int length, long packetReceiveTime, long packetMicrosecReceiveTime) {
        }
    }

    public static class PacketOnlyCallback {
        public boolean callback(byte[] packet, long packetReceiveTime, long packetMicrosecReceiveTime) {
            return false;
        }
    }

    public static class BatchOnlyCallback {
        public boolean callback() {
            return false;
        }
    }
}
