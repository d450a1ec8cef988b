package tarvo.measurements.nio.plot;

/** Text as XML takes it. */
final class Xml {
    private Xml() {
    }

    /**
     * The text escaped for an element or a quoted attribute; characters XML 1.0 cannot hold
     * (controls but tab and line ends, lone surrogates, U+FFFE and U+FFFF) become U+FFFD.
     */
    static String text(String text) {
        StringBuilder escaped = new StringBuilder(text.length() + 16);
        text.codePoints().forEach(c -> {
            switch (c) {
                case '&' -> escaped.append("&amp;");
                case '<' -> escaped.append("&lt;");
                case '>' -> escaped.append("&gt;");
                case '"' -> escaped.append("&quot;");
                case '\'' -> escaped.append("&#39;");
                default -> {
                    boolean allowed = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0xD800)
                            || (c > 0xDFFF && c < 0xFFFE) || c > 0xFFFF;
                    escaped.appendCodePoint(allowed ? c : 0xFFFD);
                }
            }
        });
        return escaped.toString();
    }
}
