// What a server finds out by itself where it is installed: its version and its launcher.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Optional;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class InstallationTest {
    @TempDir
    Path root;

    @Test
    void versionIsTheBuildsVersion() {
        String expected = System.getProperty("pelo.expectedVersion");
        assertNotNull(expected, "the build passes pelo.expectedVersion");
        assertEquals(expected, NativeBridgeServer.version());
    }

    private Path file(String relative, String mode) throws IOException {
        Path path = root.resolve(relative);
        Files.createDirectories(path.getParent());
        Files.writeString(path, "#!/bin/sh\n");
        Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(mode));
        return path;
    }

    @Test
    void launcherIsFoundBesideTheJarThenInTheInstalledTreeThenOnPath() throws IOException {
        Path jar = file("prefix/share/java/peloNativeBridgeServer.jar", "rw-------");
        Path onPath = file("bin/peloNativeBridgeLauncher", "rwx------");
        Path notExecutable = file("other/peloNativeBridgeLauncher", "rw-------");
        String path = notExecutable.getParent() + "::" + onPath.getParent();

        assertEquals(Optional.of(onPath), LauncherLocation.find(jar, path), "only on PATH, past a file it cannot run");
        assertEquals(
                Optional.empty(),
                LauncherLocation.find(jar, notExecutable.getParent().toString()));
        assertEquals(Optional.empty(), LauncherLocation.find(null, null), "nothing to go by");

        Path installed = file("prefix/libexec/peloNativeBridgeLauncher", "rwx------");
        assertEquals(Optional.of(installed), LauncherLocation.find(jar, path), "the installed tree before PATH");
        Path beside = file("prefix/share/java/peloNativeBridgeLauncher", "rwx------");
        assertEquals(Optional.of(beside), LauncherLocation.find(jar, path), "beside the jar first");
        // A class directory has nothing beside it.
        assertEquals(Optional.of(onPath), LauncherLocation.find(jar.getParent(), path));
    }
}
