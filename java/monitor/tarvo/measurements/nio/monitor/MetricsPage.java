package tarvo.measurements.nio.monitor;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * The /metrics page: every family once, with its HELP and TYPE, then its samples of every series.
 * Scrapes come one at a time (the server has one thread), so the copies of the series' figures
 * are kept from one scrape to the next and a scrape makes little garbage.
 */
final class MetricsPage {
    private final List<TargetFigures.Copy> copies = new ArrayList<>();
    private final StringBuilder text = new StringBuilder(1 << 16);
    private byte[] bytes = new byte[0];

    /** What the page tells besides the series. */
    record Process(Map<String, Long> localDrops, long reloadsSucceeded, long reloadsFailed) {
    }

    /** The page's UTF-8 bytes: valid until the next render. */
    record Body(byte[] bytes, int length) {
    }

    Body render(List<TargetFigures> series, Process process) {
        renderInto(series, process);
        int length = utf8(text, bytes);
        if (length < 0) {
            bytes = new byte[utf8Length(text)];
            length = utf8(text, bytes);
        }
        return new Body(bytes, length);
    }

    /**
     * The text as UTF-8 into out, as String.getBytes writes it (a lone surrogate as '?'), kept
     * from scrape to scrape: the page is megabytes at thousands of targets, and a String of it
     * and its bytes would be two more copies a scrape.
     *
     * @return the bytes written, or -1 when out is too short
     */
    static int utf8(CharSequence page, byte[] out) {
        int n = page.length();
        int at = 0;
        for (int i = 0; i < n; i++) {
            char c = page.charAt(i);
            if (c < 0x80) {
                if (at == out.length) return -1;
                out[at++] = (byte) c;
            } else if (c < 0x800) {
                if (at + 2 > out.length) return -1;
                out[at++] = (byte) (0xC0 | c >> 6);
                out[at++] = (byte) (0x80 | c & 0x3F);
            } else if (Character.isHighSurrogate(c) && i + 1 < n && Character.isLowSurrogate(page.charAt(i + 1))) {
                if (at + 4 > out.length) return -1;
                int code = Character.toCodePoint(c, page.charAt(++i));
                out[at++] = (byte) (0xF0 | code >> 18);
                out[at++] = (byte) (0x80 | code >> 12 & 0x3F);
                out[at++] = (byte) (0x80 | code >> 6 & 0x3F);
                out[at++] = (byte) (0x80 | code & 0x3F);
            } else if (Character.isSurrogate(c)) {
                if (at == out.length) return -1;
                out[at++] = '?';
            } else {
                if (at + 3 > out.length) return -1;
                out[at++] = (byte) (0xE0 | c >> 12);
                out[at++] = (byte) (0x80 | c >> 6 & 0x3F);
                out[at++] = (byte) (0x80 | c & 0x3F);
            }
        }
        return at;
    }

    /** Bytes a char takes at most: 4 for a high surrogate, as its pair takes them (room to spare for a lone one). */
    private static int utf8Length(char c) {
        return c < 0x80 ? 1 : c < 0x800 ? 2 : Character.isHighSurrogate(c) ? 4 : 3;
    }

    /** Bytes the page takes, with room for a quarter more: the next scrape is a little longer. */
    private static int utf8Length(CharSequence page) {
        long bytes = 0;
        for (int i = 0; i < page.length(); i++) bytes += utf8Length(page.charAt(i));
        return (int) Math.min(Integer.MAX_VALUE - 8, bytes + bytes / 4 + 64);
    }

    private void renderInto(List<TargetFigures> series, Process process) {
        while (copies.size() < series.size()) copies.add(new TargetFigures.Copy());
        int n = series.size();
        for (int i = 0; i < n; i++) series.get(i).copyTo(copies.get(i));
        text.setLength(0);
        Exposition out = new Exposition(text);

        out.family("tarvo_echo_probes_sent_total", "counter",
                "Echo probes that left, counted once their outcome is known (a reply, an ICMP error or a loss).");
        for (int i = 0; i < n; i++) out.sample("tarvo_echo_probes_sent_total", copies.get(i).labels, copies.get(i).sent);
        out.family("tarvo_echo_replies_total", "counter", "Probes answered by an echo reply within their timeout.");
        for (int i = 0; i < n; i++) out.sample("tarvo_echo_replies_total", copies.get(i).labels, copies.get(i).replies);
        out.family("tarvo_echo_lost_total", "counter", "Probes that got no answer within their timeout.");
        for (int i = 0; i < n; i++) out.sample("tarvo_echo_lost_total", copies.get(i).labels, copies.get(i).lost);
        out.family("tarvo_echo_icmp_errors_total", "counter",
                "Probes answered by an ICMP or ICMPv6 error (Time Exceeded, Destination Unreachable, Packet Too Big), by type and code.");
        for (int i = 0; i < n; i++) {
            TargetFigures.Copy c = copies.get(i);
            for (int k = 0; k < c.icmpErrors.size; k++) {
                int key = c.icmpErrors.keys[k];
                String labels = c.labels + ",type=\"" + (key >>> 8) + "\",code=\"" + (key & 0xFF) + '"';
                out.sample("tarvo_echo_icmp_errors_total", labels, c.icmpErrors.counts[k]);
            }
        }
        out.family("tarvo_echo_send_errors_total", "counter",
                "Probes the system refused to send, by the library's error code (a Winsock number: 10065 no route to host).");
        for (int i = 0; i < n; i++) {
            TargetFigures.Copy c = copies.get(i);
            for (int k = 0; k < c.sendErrors.size; k++) {
                out.sample("tarvo_echo_send_errors_total", c.labels, "error", Integer.toString(c.sendErrors.keys[k]),
                        c.sendErrors.counts[k]);
            }
        }
        out.family("tarvo_echo_late_replies_total", "counter",
                "Answers that came after their probe was counted lost; the probe stays lost.");
        for (int i = 0; i < n; i++) out.sample("tarvo_echo_late_replies_total", copies.get(i).labels, copies.get(i).late);
        out.family("tarvo_echo_duplicate_replies_total", "counter", "Replies beyond the first to the same probe.");
        for (int i = 0; i < n; i++) {
            out.sample("tarvo_echo_duplicate_replies_total", copies.get(i).labels, copies.get(i).duplicates);
        }
        out.family("tarvo_echo_rtt_seconds", "histogram",
                "Round trips of the replies, from the kernel's transmit time (else the send stamp) to the reply's arrival.");
        for (int i = 0; i < n; i++) {
            TargetFigures.Copy c = copies.get(i);
            out.histogram("tarvo_echo_rtt_seconds", c.labels, Buckets.RTT, c.rtt, c.rttSum);
        }
        out.family("tarvo_echo_send_lateness_seconds", "histogram",
                "How late each probe that was handed to the system left against its schedule.");
        for (int i = 0; i < n; i++) {
            TargetFigures.Copy c = copies.get(i);
            out.histogram("tarvo_echo_send_lateness_seconds", c.labels, Buckets.LATENESS, c.lateness, c.latenessSum);
        }
        out.family("tarvo_echo_last_rtt_seconds", "gauge", "The round trip of the latest reply; absent before the first.");
        for (int i = 0; i < n; i++) {
            TargetFigures.Copy c = copies.get(i);
            if (c.lastRtt >= 0) out.seconds("tarvo_echo_last_rtt_seconds", c.labels, c.lastRtt);
        }
        out.family("tarvo_echo_local_drops_total", "counter",
                "Packets this machine's receive queue dropped before the monitor read them, by stack: up to that many replies never reached it.");
        for (Map.Entry<String, Long> drops : process.localDrops().entrySet()) {
            out.sample("tarvo_echo_local_drops_total", "", "stack", drops.getKey(), drops.getValue());
        }
        out.family("tarvo_monitor_targets", "gauge", "Series probed now: a target of both families counts twice.");
        out.sample("tarvo_monitor_targets", "", n);
        out.family("tarvo_monitor_reloads_total", "counter", "Reloads of the configuration on SIGHUP, by result.");
        out.sample("tarvo_monitor_reloads_total", "", "result", "success", process.reloadsSucceeded());
        out.sample("tarvo_monitor_reloads_total", "", "result", "failure", process.reloadsFailed());
    }
}
