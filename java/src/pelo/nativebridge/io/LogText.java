// Texts from the peer as the server logs them: one record never reads as two.
package pelo.nativebridge.io;

/**
 * A peer chooses names, signatures and whatever else its requests carry, and some of that reaches
 * the log in the reasons a connection ends. A newline in such a text would let the peer write a
 * line of its own choosing into the server's log, so every control character (C0, DEL, C1 and the
 * Unicode line and paragraph separators) is written as an escape, and the backslash doubled so
 * that no escape can be forged either.
 */
public final class LogText {
    private LogText() {}

    /** The text with control characters escaped: \n, \r, \t, \\ and \\uXXXX for the rest. */
    public static String escape(String text) {
        if (text == null) {
            return "null";
        }
        StringBuilder out = null;
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            String escaped = escaped(c);
            if (escaped == null) {
                if (out != null) {
                    out.append(c);
                }
                continue;
            }
            if (out == null) {
                out = new StringBuilder(text.length() + 16).append(text, 0, i);
            }
            out.append(escaped);
        }
        return out == null ? text : out.toString();
    }

    /**
     * A failure whose texts, and those of its causes, are escaped, with the same stack trace: for
     * logging a failure whose message may hold what the peer sent.
     */
    public static Throwable escape(Throwable failure) {
        if (failure == null) {
            return null;
        }
        Escaped copy = new Escaped(
                escape(failure.toString()), escape(failure.getCause() == failure ? null : failure.getCause()));
        copy.setStackTrace(failure.getStackTrace());
        return copy;
    }

    private static String escaped(char c) {
        switch (c) {
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            case '\\':
                return "\\\\";
            default:
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '\u2028' || c == '\u2029') {
                    return String.format("\\u%04x", (int) c);
                }
                return null;
        }
    }

    /** Reads as the failure it stands for: its text is the escaped toString of the original. */
    private static final class Escaped extends RuntimeException {
        private static final long serialVersionUID = 1L;
        private final String text;

        Escaped(String text, Throwable cause) {
            super(text, cause, false, true);
            this.text = text;
        }

        @Override
        public String toString() {
            return text;
        }
    }
}
