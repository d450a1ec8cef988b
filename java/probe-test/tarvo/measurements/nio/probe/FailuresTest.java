package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The library's log lines as the probe reads them, and what the user is told. */
class FailuresTest {
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
            recvsock is invalid (10013)               | raw sockets need root or CAP_NET_RAW: permission denied (10013)
            SendSock is invalid (10013)               | raw sockets need root or CAP_NET_RAW: permission denied (10013)
            SendSock is invalid (10024)               | cannot open a raw socket: too many open files (10024)
            bind failed for recvsock 192.0.2.77       | cannot listen on 192.0.2.77: cannot assign requested address: it is not an address of this machine (see -I)
            Error while setting Socket Option : 10055 | cannot open the raw stack: no buffer space available (10055; the library says "Error while setting Socket Option : 10055")
            Native : cannot prepare the receive wait (10022) | cannot open the raw stack: invalid argument (10022; the library says "Native : cannot prepare the receive wait (10022)")
            ' Failed to find Winsock 2.2!'            | cannot open the raw stack: Failed to find Winsock 2.2!
            """)
    void anOpenFailureInWords(String severeLine, String told) {
        assertEquals(told, Failures.openWords("raw", "192.0.2.77", List.of(severeLine)));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
            Couldn't get appropriate interface.  | no adapter the MAC-level stack can use: it needs an Ethernet adapter that is up, with an IPv4 address and a gateway whose MAC address it can learn (scripts/adapters shows what it sees)
            Ethernet Device failed to open.      | the MAC-level stack chose an adapter but cannot open its capture device
            Could not Install TarvoPacket driver. | cannot open the mac stack: Could not Install TarvoPacket driver.
            """)
    void aMacStackOpenFailureInWords(String severeLine, String told) {
        // The line that tells is found among others; without one, the last line is told.
        assertEquals(told, Failures.frameOpenWords(List.of("Call to GetAdaptersInfo failed.", severeLine)));
    }

    @Test
    void aRefusedDriverIsToldBeforeTheAdapterThatCouldNotBeHadWithoutIt() {
        assertEquals("the capture driver was refused: /home/u/t/build/linux/resources/tarvopacket.sys: directory /home/u"
                + " owned by uid 1000, neither root nor the caller; every directory down to the driver and the service"
                + " database must be root's (or yours) and writable by no one else: build where only root can write,"
                + " e.g. TARVONIO_BUILD_DIR=/root/tarvonio-build scripts/probe ...",
                Failures.frameOpenWords(List.of("Native : refused /home/u/t/build/linux/resources/tarvopacket.sys:"
                        + " directory /home/u owned by uid 1000, neither root nor the caller", Failures.NO_ADAPTER)));
        assertEquals("the capture driver is not started: the working directory's name holds a backslash (/srv/a\\b);"
                + " run from a directory whose path has none",
                Failures.frameOpenWords(List.of("Native : the working directory's name holds a backslash: /srv/a\\b",
                        Failures.NO_ADAPTER)));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
            10040 | message too long: the packet is larger than the path MTU (10040)
            10065 | no route to host: the target, or the gateway to it, does not answer ARP (10065)
            10051 | network is unreachable: no route to the target (10051)
            10013 | permission denied: a broadcast address, or a firewall rule refuses the packet (10013)
            10049 | cannot assign requested address: 0.0.0.0, or a source this machine does not have (10049)
            10055 | no buffer space available: the send queue is full; lengthen -i (10055)
            10060 | connection timed out (10060)
            12345 | error (12345)
            """)
    void aSendFailureInWordsWithItsNumber(int code, String words) {
        assertEquals(words, Failures.sendWords(code));
        assertEquals(words, Failures.sendWords(Options.Stack.PELKAR, code));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
            87    | invalid parameter: the frame is larger than the adapter's MTU (87)
            8     | not enough memory: the send queue is full; lengthen -i (8)
            55    | the adapter is gone or down (55)
            10040 | error (10040)
            """)
    void aFrameSendFailureInWordsWithItsNumber(int code, String words) {
        assertEquals(words, Failures.sendWords(Options.Stack.MAC, code));
        assertEquals(code == 87, Failures.tooLong(Options.Stack.MAC, code));
    }
}
