// The launcher the jar carries: where it is copied out to, when a copy is reused or replaced, and what is refused.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.io.SocketSafety;
import pelo.nativebridge.launch.BundledLauncher;
import pelo.nativebridge.launch.LauncherLocation;

class BundledLauncherTest {
    @TempDir
    Path root;

    private static final byte[] CONTENT = "#!/bin/sh\nexit 0\n".getBytes(StandardCharsets.US_ASCII);
    private static final String DIGEST = BundledLauncher.sha256(CONTENT);

    @ParameterizedTest
    @CsvSource(
            nullValues = "none",
            value = {
                "/srv/cache, /srv/cache/peloNativeBridge",
                // a relative value does not count, and the home directory's .cache is used
                "cache,      /home/u/.cache/peloNativeBridge",
                "'',         /home/u/.cache/peloNativeBridge",
                "none,       /home/u/.cache/peloNativeBridge",
            })
    void cacheDirectoryIsTheVariablesWhenAbsoluteElseTheHomesCache(String variable, String expected) {
        Map<String, String> environment =
                variable == null ? Map.of() : Map.of(BundledLauncher.CACHE_VARIABLE, variable);
        assertEquals(Path.of(expected), BundledLauncher.cacheDirectory(environment, "/home/u"));
    }

    @ParameterizedTest
    @CsvSource(
            nullValues = "none",
            value = {
                "Linux,    amd64,   linux-x86_64",
                "Linux,    x86_64,  linux-x86_64",
                "Linux,    aarch64, none",
                "Mac OS X, x86_64,  none",
            })
    void onlyLinuxOnX8664CarriesALauncher(String osName, String osArch, String expected) {
        assertEquals(expected, BundledLauncher.platform(osName, osArch));
    }

    @Test
    void theBuiltJarCarriesTheLauncherOfItsPlatformWithItsDigest() throws IOException {
        String platform = BundledLauncher.platform(System.getProperty("os.name"), System.getProperty("os.arch"));
        String resource = BundledLauncher.RESOURCE_DIRECTORY + platform + "/" + LauncherLocation.NAME;
        if (platform == null) {
            assertNull(
                    BundledLauncher.class.getResource(
                            BundledLauncher.RESOURCE_DIRECTORY + "linux-x86_64/" + LauncherLocation.NAME),
                    "a build on another platform carries no launcher");
            return;
        }
        try (InputStream binary = BundledLauncher.class.getResourceAsStream(resource);
                InputStream digest =
                        BundledLauncher.class.getResourceAsStream(resource + BundledLauncher.DIGEST_SUFFIX)) {
            assertNotNull(binary, resource);
            assertNotNull(digest, resource + BundledLauncher.DIGEST_SUFFIX);
            byte[] content = binary.readAllBytes();
            assertEquals(
                    BundledLauncher.sha256(content),
                    new String(digest.readAllBytes(), StandardCharsets.US_ASCII).strip());
            // an ELF executable, not some text that stands in for one
            assertArrayEquals(new byte[] {0x7f, 'E', 'L', 'F'}, Arrays.copyOf(content, 4));
        }
    }

    private void assertInstalled(Path file) throws IOException {
        assertArrayEquals(CONTENT, Files.readAllBytes(file));
        assertFalse(Files.isSymbolicLink(file));
        assertEquals(
                "rwx------",
                PosixFilePermissions.toString(Files.getPosixFilePermissions(file, LinkOption.NOFOLLOW_LINKS)));
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file.getParent())));
        try (Stream<Path> left = Files.list(file.getParent())) {
            assertEquals(1, left.count(), "no partial copy is left behind");
        }
    }

    @Test
    void firstUseCreatesAPrivateDirectoryAndAMatchingCopyIsReused() throws IOException {
        Path directory = root.resolve("cache/peloNativeBridge");
        Path installed = BundledLauncher.install(directory, BundledLauncher.fileName("9.8.7"), CONTENT, DIGEST);
        assertEquals(directory.resolve("peloNativeBridgeLauncher-9.8.7"), installed);
        assertInstalled(installed);

        FileTime written = FileTime.fromMillis(0);
        Files.setLastModifiedTime(installed, written);
        assertEquals(installed, BundledLauncher.install(directory, BundledLauncher.fileName("9.8.7"), CONTENT, DIGEST));
        assertEquals(written, Files.getLastModifiedTime(installed), "a copy that matches is not written again");
    }

    /** What may be found where the copy goes; each is replaced by a fresh copy, and what a link named is left alone. */
    static Stream<Arguments> unfitCopies() {
        return Stream.of(
                Arguments.of("other content", (Spoiler)
                        (file, elsewhere) -> Files.writeString(file, "#!/bin/sh\nrm -rf ~\n")),
                Arguments.of("truncated", (Spoiler) (file, elsewhere) -> Files.write(file, new byte[] {'#', '!'})),
                Arguments.of("writable by others", (Spoiler) (file, elsewhere) -> {
                    Files.write(file, CONTENT);
                    Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rwxrwxrwx"));
                }),
                Arguments.of("not executable", (Spoiler) (file, elsewhere) -> {
                    Files.write(file, CONTENT);
                    Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rw-------"));
                }),
                Arguments.of("a link to a matching file", (Spoiler) (file, elsewhere) -> {
                    Files.write(elsewhere, CONTENT);
                    Files.setPosixFilePermissions(elsewhere, SocketSafety.PRIVATE);
                    Files.createSymbolicLink(file, elsewhere);
                }));
    }

    interface Spoiler {
        void spoil(Path file, Path elsewhere) throws IOException;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unfitCopies")
    void aCopyThatIsNotExactlyTheCarriedOneIsReplaced(String what, Spoiler spoiler) throws IOException {
        Path directory = Files.createDirectory(
                root.resolve("peloNativeBridge"), PosixFilePermissions.asFileAttribute(SocketSafety.PRIVATE));
        Path elsewhere = root.resolve("elsewhere");
        Files.writeString(elsewhere, "untouched");
        Path file = directory.resolve(BundledLauncher.fileName("1.0.0"));
        spoiler.spoil(file, elsewhere);
        byte[] before = Files.readAllBytes(elsewhere);
        Files.setPosixFilePermissions(elsewhere, PosixFilePermissions.fromString("rw-------"));
        assertEquals(file, BundledLauncher.install(directory, file.getFileName().toString(), CONTENT, DIGEST));
        assertInstalled(file);
        assertArrayEquals(before, Files.readAllBytes(elsewhere), "what a link named is not written through");
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(elsewhere)));
    }

    @ParameterizedTest
    @CsvSource({"rwxrwxrwx", "rwx-w----", "rwx----w-"})
    void aDirectoryOthersMayWriteToIsRefused(String mode) throws IOException {
        Path directory = Files.createDirectory(root.resolve("shared"));
        Files.setPosixFilePermissions(directory, PosixFilePermissions.fromString(mode));
        IOException refused = assertThrows(
                IOException.class,
                () -> BundledLauncher.install(directory, "peloNativeBridgeLauncher-1.0.0", CONTENT, DIGEST));
        assertEquals(
                "Launcher directory " + directory + " may be written by others (mode " + mode + ")",
                refused.getMessage());
        try (Stream<Path> left = Files.list(directory)) {
            assertEquals(0, left.count(), "nothing is written there");
        }
    }

    @Test
    void aDirectoryThatIsALinkIsRefused() throws IOException {
        Path real =
                Files.createDirectory(root.resolve("real"), PosixFilePermissions.asFileAttribute(SocketSafety.PRIVATE));
        Path link = Files.createSymbolicLink(root.resolve("link"), real);
        IOException refused = assertThrows(
                IOException.class,
                () -> BundledLauncher.install(link, "peloNativeBridgeLauncher-1.0.0", CONTENT, DIGEST));
        assertEquals("Launcher directory " + link + " is a symbolic link", refused.getMessage());
    }

    @Test
    void aCarriedLauncherThatDoesNotMatchItsDigestIsNeverWritten() {
        Path directory = root.resolve("peloNativeBridge");
        String wrong = BundledLauncher.sha256("something else".getBytes(StandardCharsets.US_ASCII));
        IOException refused = assertThrows(
                IOException.class,
                () -> BundledLauncher.install(directory, "peloNativeBridgeLauncher-1.0.0", CONTENT, wrong));
        assertEquals(
                "The launcher in the server's jar does not match its SHA-256 " + wrong + ": the jar is damaged",
                refused.getMessage());
        assertTrue(Files.notExists(directory));
    }
}
