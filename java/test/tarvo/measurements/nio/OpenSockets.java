package tarvo.measurements.nio;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;

/** The sockets this process holds, to tell what a stack leaves open. */
public final class OpenSockets {
    private OpenSockets() {
    }

    /** Open sockets of this process: other descriptors come and go with the VM's own work. */
    public static int count() {
        File[] entries = new File("/proc/self/fd").listFiles();
        if (entries == null) return -1;
        int sockets = 0;
        for (File entry : entries) {
            try {
                if (Files.readSymbolicLink(entry.toPath()).toString().startsWith("socket:")) sockets++;
            } catch (IOException | UnsupportedOperationException e) {
                // closed meanwhile: not one of ours
            }
        }
        return sockets;
    }
}
