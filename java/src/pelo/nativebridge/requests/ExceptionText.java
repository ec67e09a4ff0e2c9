// The text of a Java exception for a status 5 answer: its class and message, its causes and its first frames.
package pelo.nativebridge.requests;

import java.util.ArrayList;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Set;
import pelo.nativebridge.wire.PacketBuilder;

/**
 * One line that a native caller can log: each throwable of the cause chain as its
 * {@code toString()}, joined by " caused by ", each followed by its first frames in brackets:
 * {@code java.lang.IllegalStateException: no order [at pelo.Shop.load(Shop.java:40), at ...]
 * caused by java.io.IOException: disk gone [at ...]}. Frames stop where the server's reflective
 * call begins. The whole chain comes first; frames are left out where they would push the text past
 * what one wire text carries.
 */
public final class ExceptionText {
    private ExceptionText() {}

    /** Frames shown per throwable. */
    public static final int FRAMES = 3;
    /** Causes followed; a longer chain is most likely a loop of wrappers. */
    public static final int MAX_CAUSES = 16;
    /** Characters that always fit a wire text, at three UTF-8 bytes each. */
    private static final int BUDGET = PacketBuilder.MAX_UTF_BYTES / 3;

    private record Link(String head, List<String> frames) {}

    public static String of(Throwable thrown) {
        List<Link> chain = chain(thrown);
        int used = 0;
        for (Link link : chain) {
            used += link.head.length() + " caused by ".length();
        }
        StringBuilder text = new StringBuilder();
        for (Link link : chain) {
            if (text.length() > 0) {
                text.append(" caused by ");
            }
            text.append(link.head);
            List<String> shown = new ArrayList<>();
            for (String frame : link.frames) {
                int cost = frame.length() + ", at ".length() + " []".length();
                if (used + cost > BUDGET) {
                    break;
                }
                used += cost;
                shown.add(frame);
            }
            if (!shown.isEmpty()) {
                text.append(" [at ").append(String.join(", at ", shown)).append(']');
            }
        }
        return text.toString();
    }

    private static List<Link> chain(Throwable thrown) {
        List<Link> chain = new ArrayList<>();
        Set<Throwable> seen = Collections.newSetFromMap(new IdentityHashMap<>());
        Throwable t = thrown;
        while (t != null && chain.size() < MAX_CAUSES && seen.add(t)) {
            if (t instanceof ExceptionInInitializerError && t.getMessage() == null && t.getCause() != null) {
                // A failed initialiser has no message of its own: what it threw is its message, and
                // where that was thrown is the place to show.
                Throwable cause = t.getCause();
                seen.add(cause);
                chain.add(new Link(t + ": " + cause, frames(cause)));
                t = cause.getCause();
            } else {
                chain.add(new Link(t.toString(), frames(t)));
                t = t.getCause();
            }
        }
        return chain;
    }

    private static List<String> frames(Throwable t) {
        List<String> frames = new ArrayList<>();
        for (StackTraceElement frame : t.getStackTrace()) {
            if (frames.size() == FRAMES || serverSide(frame)) {
                break;
            }
            frames.add(frame.toString());
        }
        return frames;
    }

    /** The frames from the reflective call down belong to the server, not to the code it called. */
    private static boolean serverSide(StackTraceElement frame) {
        String c = frame.getClassName();
        int nested = c.indexOf('$');
        return c.startsWith("jdk.internal.reflect.")
                || c.startsWith("java.lang.reflect.")
                || SERVER_CLASSES.contains(nested < 0 ? c : c.substring(0, nested));
    }

    private static final Set<String> SERVER_CLASSES = Set.of(
            ArrayRequests.class.getName(),
            FieldRequests.class.getName(),
            MethodRequests.class.getName(),
            RequestContext.class.getName(),
            // The connection's own classes, which serve a request on a worker or the reading thread.
            "pelo.nativebridge.NativeConnection",
            "pelo.nativebridge.ConnectionReader",
            "pelo.nativebridge.RequestQueue");
}
