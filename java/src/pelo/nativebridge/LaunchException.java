// A launch that failed before the program ran connected: the launcher's exit status and its reason.
package pelo.nativebridge;

import java.io.IOException;
import java.nio.file.Path;

/**
 * Thrown by {@link NativeBridgeServer#launch(String...)} when the launcher ended before the
 * program ran with its connection: the program was not found or could not be run (the launcher's
 * exit status 127 or 126), or the launcher itself failed. {@link #launcherMessage()} is the line
 * the launcher wrote about it, the same line it wrote to its standard error; it is empty when the
 * launcher ended before it could connect at all.
 */
public final class LaunchException extends IOException {
    private static final long serialVersionUID = 1L;
    /** The launcher's exit status. */
    private final int exitStatus;
    /** The launcher's own text about the failure; empty when it gave none. */
    private final String launcherMessage;

    LaunchException(Path launcher, int exitStatus, String launcherMessage) {
        super("the launcher " + launcher + " ended with exit status " + exitStatus + " before the program connected"
                + (launcherMessage.isEmpty() ? "" : ": " + launcherMessage));
        this.exitStatus = exitStatus;
        this.launcherMessage = launcherMessage;
    }

    /**
     * The launcher's exit status: 127 when the program was not found, 126 when it could not be
     * run, others as the launcher documents them.
     *
     * @return the exit status
     */
    public int exitStatus() {
        return exitStatus;
    }

    /**
     * What the launcher reported, such as {@code peloNativeBridgeLauncher: cannot run "x": No such
     * file or directory}.
     *
     * @return the launcher's text, empty when it gave none
     */
    public String launcherMessage() {
        return launcherMessage;
    }
}
