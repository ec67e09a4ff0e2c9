// The launcher the server's jar carries, for applications that have the jar and nothing else.
package pelo.nativebridge.launch;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.HexFormat;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;
import pelo.nativebridge.NativeBridgeServer;
import pelo.nativebridge.io.SocketSafety;

/**
 * A program cannot run from inside a jar, so the carried launcher is copied out once into a
 * directory of the user's cache. That directory must be as private as the socket's: whoever can
 * write there could swap the launcher for a program of their own, which the server would then run.
 * So the directory is created with mode 0700 and refused when another user owns it or others may
 * write to it, and the copy is checked against the SHA-256 recorded when the jar was built every
 * time before it is run; a copy that does not match is replaced, never run. The version in the
 * file name keeps servers of different versions, sharing one cache, from replacing each other's.
 */
public final class BundledLauncher {
    private BundledLauncher() {}

    public static final String CACHE_VARIABLE = "XDG_CACHE_HOME";
    public static final String CACHE_SUBDIRECTORY = "peloNativeBridge";

    /** The carried launcher and its digest, under a directory named for the platform. */
    public static final String RESOURCE_DIRECTORY = "/pelo/nativebridge/";

    public static final String DIGEST_SUFFIX = ".sha256";

    /** The platform's directory in the jar, or null for a platform no launcher is built for. */
    public static String platform(String osName, String osArch) {
        boolean x8664 = osArch.equals("amd64") || osArch.equals("x86_64");
        return osName.toLowerCase(Locale.ROOT).equals("linux") && x8664 ? "linux-x86_64" : null;
    }

    /**
     * The cache directory of this server's files: the one {@value #CACHE_VARIABLE} names when it
     * is an absolute path (a relative one is ignored, as the variable's convention asks), else
     * {@code .cache} in the home directory.
     */
    public static Path cacheDirectory(Map<String, String> environment, String home) {
        String cache = environment.get(CACHE_VARIABLE);
        Path base = cache != null && cache.startsWith("/") ? Path.of(cache) : Path.of(home, ".cache");
        return base.resolve(CACHE_SUBDIRECTORY);
    }

    /** The file name of the extracted copy, which carries the server's version. */
    public static String fileName(String version) {
        return LauncherLocation.NAME + "-" + version;
    }

    /**
     * The carried launcher of this platform, extracted into the user's cache, or empty when the
     * jar carries none for this platform.
     *
     * @throws IOException when the cache directory is not private, the copy cannot be written, or
     *     the carried launcher does not match its digest
     */
    public static Optional<Path> extracted() throws IOException {
        String platform = platform(System.getProperty("os.name"), System.getProperty("os.arch"));
        if (platform == null) {
            return Optional.empty();
        }
        String resource = RESOURCE_DIRECTORY + platform + "/" + LauncherLocation.NAME;
        byte[] content;
        String digest;
        try (InputStream binary = BundledLauncher.class.getResourceAsStream(resource);
                InputStream recorded = BundledLauncher.class.getResourceAsStream(resource + DIGEST_SUFFIX)) {
            if (binary == null || recorded == null) {
                return Optional.empty();
            }
            content = binary.readAllBytes();
            digest = new String(recorded.readAllBytes(), StandardCharsets.US_ASCII).strip();
        }
        Path directory = cacheDirectory(System.getenv(), System.getProperty("user.home"));
        return Optional.of(install(directory, fileName(NativeBridgeServer.version()), content, digest));
    }

    /**
     * Returns {@code directory/name} holding exactly {@code content}: the file already there when
     * it matches {@code digest}, else a fresh copy, written beside it and renamed over it, so a
     * server starting at the same time never sees half a file.
     */
    public static Path install(Path directory, String name, byte[] content, String digest) throws IOException {
        if (!sha256(content).equalsIgnoreCase(digest)) {
            throw new IOException(
                    "The launcher in the server's jar does not match its SHA-256 " + digest + ": the jar is damaged");
        }
        SocketSafety.prepareDirectory(directory, "Launcher directory");
        Path target = directory.resolve(name);
        if (matches(target, digest)) {
            return target;
        }
        Path fresh = Files.createTempFile(
                directory, name + ".", ".part", PosixFilePermissions.asFileAttribute(SocketSafety.PRIVATE));
        try {
            Files.write(fresh, content);
            Files.setPosixFilePermissions(fresh, SocketSafety.PRIVATE);
            Files.move(fresh, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
        } finally {
            Files.deleteIfExists(fresh);
        }
        return target;
    }

    /** Whether the path is this user's own executable file, not a link, with the digest's content. */
    private static boolean matches(Path file, String digest) throws IOException {
        if (Files.notExists(file, LinkOption.NOFOLLOW_LINKS)) {
            return false;
        }
        PosixFileAttributes attributes =
                Files.readAttributes(file, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!attributes.isRegularFile()
                || !attributes.owner().equals(SocketSafety.currentUser())
                || !attributes.permissions().equals(SocketSafety.PRIVATE)) {
            return false;
        }
        return sha256(Files.readAllBytes(file)).equalsIgnoreCase(digest);
    }

    public static String sha256(byte[] content) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(content));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every JDK has SHA-256", e);
        }
    }
}
