// Who may reach the server: the socket's directory and the credentials of each peer.
package pelo.nativebridge.io;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.Map;
import java.util.Set;
import java.util.function.Predicate;
import jdk.net.ExtendedSocketOptions;
import jdk.net.UnixDomainPrincipal;

/**
 * The socket is only as private as its directory: the server creates the directory with mode
 * 0700 and refuses one that another user owns or that others may write to, since anyone who can
 * write there could put their own socket in its place. Peers are checked as well: only this user
 * and root may connect.
 */
public final class SocketSafety {
    private SocketSafety() {}

    public static final String DIRECTORY_VARIABLE = "PELO_LOCATION_DOMAINSOCKET";
    public static final String FALLBACK_DIRECTORY = "/tmp/console/";
    public static final String SOCKET_NAME = "NativeBridgeServer";
    public static final Set<PosixFilePermission> PRIVATE = PosixFilePermissions.fromString("rwx------");

    /** The directory the environment names (a "/" added when missing), else /tmp/console/, then NativeBridgeServer. */
    public static Path defaultSocketPath(Map<String, String> environment) {
        String directory = environment.get(DIRECTORY_VARIABLE);
        if (directory == null || directory.isEmpty()) {
            directory = FALLBACK_DIRECTORY;
        } else if (!directory.endsWith("/")) {
            directory += "/";
        }
        return Path.of(directory + SOCKET_NAME);
    }

    /**
     * Creates the directory with mode 0700 when missing, else checks its owner and mode. A directory
     * that is a symbolic link is refused whatever it points at: its owner could point it elsewhere
     * at any time. The directory the path finally names (through links among its parents) is
     * checked as well, and its identity returned for {@link #confirmBound}.
     */
    public static Object prepareDirectory(Path directory) throws IOException {
        return prepareDirectory(directory, "Socket directory");
    }

    /**
     * As {@link #prepareDirectory(Path)}, for any directory whose files others must not replace;
     * {@code what} starts each refusal, such as "Socket directory".
     */
    public static Object prepareDirectory(Path directory, String what) throws IOException {
        if (Files.notExists(directory, LinkOption.NOFOLLOW_LINKS)) {
            Path parent = directory.toAbsolutePath().getParent();
            if (parent != null) {
                Files.createDirectories(parent);
            }
            try {
                Files.createDirectory(directory, PosixFilePermissions.asFileAttribute(PRIVATE));
                // The umask may have narrowed the mode further, never widened it; set it exactly.
                Files.setPosixFilePermissions(directory, PRIVATE);
            } catch (FileAlreadyExistsException raced) {
                // someone made it meanwhile: check it like any existing directory
            }
        }
        PosixFileAttributes link =
                Files.readAttributes(directory, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (link.isSymbolicLink()) {
            throw new IOException(what + " " + directory + " is a symbolic link");
        }
        checkPrivate(what, directory, link);
        Path real = directory.toRealPath();
        PosixFileAttributes attributes =
                Files.readAttributes(real, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        checkPrivate(what, real, attributes);
        return attributes.fileKey();
    }

    private static void checkPrivate(String what, Path directory, PosixFileAttributes attributes) throws IOException {
        if (!attributes.isDirectory()) {
            throw new IOException(what + " " + directory + " is not a directory");
        }
        if (!attributes.owner().equals(currentUser())) {
            throw new IOException(what + " " + directory + " is owned by "
                    + attributes.owner().getName() + ", not by " + currentUser().getName());
        }
        Set<PosixFilePermission> mode = attributes.permissions();
        if (mode.contains(PosixFilePermission.GROUP_WRITE) || mode.contains(PosixFilePermission.OTHERS_WRITE)) {
            throw new IOException(what + " " + directory + " may be written by others (mode "
                    + PosixFilePermissions.toString(mode) + ")");
        }
    }

    /**
     * Checks, once the socket is bound, that the path still names a socket of this user in the
     * directory that was checked. Java cannot bind relative to an open directory, so a parent
     * re-pointed between the check and the bind cannot be prevented; it is found here instead,
     * before any peer is accepted, and the caller gives up the socket.
     */
    public static void confirmBound(Path socket, Object directoryKey) throws IOException {
        Path parent = socket.toAbsolutePath().getParent();
        PosixFileAttributes directory = Files.readAttributes(parent, PosixFileAttributes.class);
        PosixFileAttributes bound = Files.readAttributes(socket, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (directoryKey == null
                || !directoryKey.equals(directory.fileKey())
                || !bound.isOther()
                || !bound.owner().equals(currentUser())) {
            throw new IOException("Socket directory " + parent + " changed while the socket was made");
        }
    }

    /**
     * Removes a socket left behind by a server that is gone. A live server on the path, or a file
     * that is not a socket, is left alone and refused.
     */
    public static void clearStaleSocket(Path socket) throws IOException {
        if (Files.notExists(socket, LinkOption.NOFOLLOW_LINKS)) {
            return;
        }
        PosixFileAttributes attributes =
                Files.readAttributes(socket, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!attributes.isOther()) {
            throw new IOException(socket + " exists and is not a socket");
        }
        boolean live;
        try (SocketChannel probe = SocketChannel.open(StandardProtocolFamily.UNIX)) {
            probe.connect(UnixDomainSocketAddress.of(socket));
            live = true;
        } catch (IOException refused) {
            live = false;
        }
        if (live) {
            throw new IOException("Another server is listening on " + socket);
        }
        Files.delete(socket);
    }

    /** Accepts this user and root. */
    public static final Predicate<UnixDomainPrincipal> THIS_USER_OR_ROOT = principal -> {
        UserPrincipal user = principal.user();
        return user.equals(currentUser()) || user.equals(Users.ROOT);
    };

    /** The peer's credentials, or null when the socket cannot tell them. */
    public static UnixDomainPrincipal peerOf(SocketChannel channel) {
        try {
            return channel.getOption(ExtendedSocketOptions.SO_PEERCRED);
        } catch (IOException | UnsupportedOperationException e) {
            return null;
        }
    }

    public static UserPrincipal currentUser() {
        return Users.CURRENT;
    }

    /** Looked up once: the owner of /proc/self is the effective user of this process. */
    private static final class Users {
        static final UserPrincipal CURRENT = lookUpCurrent();
        static final UserPrincipal ROOT = lookUp("0");

        private static UserPrincipal lookUpCurrent() {
            try {
                return Files.getOwner(Path.of("/proc/self"));
            } catch (IOException | UnsupportedOperationException e) {
                return lookUp(System.getProperty("user.name"));
            }
        }

        private static UserPrincipal lookUp(String name) {
            try {
                // A numeric name is taken as a user id when no user has that name.
                return Path.of("/")
                        .getFileSystem()
                        .getUserPrincipalLookupService()
                        .lookupPrincipalByName(name);
            } catch (IOException e) {
                throw new IllegalStateException("cannot look up user " + name, e);
            }
        }
    }
}
