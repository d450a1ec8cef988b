package tarvo.measurements.nio.probe;

import static org.junit.jupiter.api.Assertions.assertEquals;

import tarvo.measurements.nio.error.NativeFailure;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The library's failures as values, and what the user is told. */
class FailuresTest {
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
            raw socket: Operation not permitted (needs root or CAP_NET_RAW) | 1  | 10013 | raw sockets need root or CAP_NET_RAW: permission denied (10013)
            raw socket: Permission denied (needs root or CAP_NET_RAW)       | 13 | 10013 | raw sockets need root or CAP_NET_RAW: permission denied (10013)
            raw socket: Too many open files                                 | 24 | 10024 | cannot open the raw stack: too many open files (10024; the library says "raw socket: Too many open files")
            bind to the address: Cannot assign requested address            | 99 | 10049 | cannot listen on 192.0.2.77: cannot assign requested address: it is not an address of this machine (see -I)
            192.0.2.300 is not an IPv4 address                              | 0  | 0     | cannot open the raw stack: 192.0.2.300 is not an IPv4 address
            """)
    void anOpenFailureInWords(String reason, int code, int socketError, String told) {
        assertEquals(told, Failures.openWords("raw", "192.0.2.77", new NativeFailure(reason, code, socketError)));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
            no adapter the MAC-level stack can use: it needs an Ethernet adapter that is up | 0 | no adapter the MAC-level stack can use: it needs an Ethernet adapter that is up (scripts/adapters shows what it sees)
            the device eth0 did not open: access denied | 5 | the device eth0 did not open: access denied; the MAC-level stack needs root, and every directory down to the driver and the service database must be root's (or yours) and writable by no one else: build where only root can write, e.g. TARVONIO_BUILD_DIR=/root/tarvonio-build scripts/probe ...
            the working directory's name holds a backslash: /srv/a\\b | 123 | the working directory's name holds a backslash: /srv/a\\b; run from a directory whose path has none
            no driver file tarvopacket*.sys in .\\Classes\\Base\\resources and .\\resources | 3 | no driver file tarvopacket*.sys in .\\Classes\\Base\\resources and .\\resources (scripts/adapters shows what it sees)
            """)
    void aMacStackOpenFailureInWords(String reason, int code, String told) {
        assertEquals(told, Failures.frameOpenWords(new NativeFailure(reason, code)));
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
