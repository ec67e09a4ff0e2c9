// What a server finds out by itself where it is installed, its version and its launcher, and what its module exports.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.module.ModuleDescriptor;
import java.lang.module.ModuleFinder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Optional;
import java.util.Set;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import pelo.nativebridge.launch.LauncherLocation;

class InstallationTest {
    @TempDir
    Path root;

    @Test
    void versionIsTheBuildsVersion() {
        String expected = System.getProperty("pelo.expectedVersion");
        assertNotNull(expected, "the build passes pelo.expectedVersion");
        assertEquals(expected, NativeBridgeServer.version());
    }

    @Test
    void theModuleExportsThePublicPackageAloneAndOpensNone() throws Exception {
        // The compiled module as the build made it: the classes directory, or the jar.
        Path built = Path.of(NativeBridgeServer.class
                .getProtectionDomain()
                .getCodeSource()
                .getLocation()
                .toURI());
        ModuleDescriptor module = ModuleFinder.of(built)
                .find("pelo.nativebridge")
                .orElseThrow(() -> new AssertionError("no module pelo.nativebridge in " + built))
                .descriptor();
        assertEquals(
                Set.of("pelo.nativebridge"),
                module.exports().stream()
                        .peek(e -> assertFalse(e.isQualified(), e + " is exported to named modules"))
                        .map(ModuleDescriptor.Exports::source)
                        .collect(Collectors.toSet()));
        assertEquals(Set.of(), module.opens());
        // The internals are in the module, just not reachable from outside it.
        for (String internal : List.of(
                "pelo.nativebridge.io",
                "pelo.nativebridge.launch",
                "pelo.nativebridge.monitor",
                "pelo.nativebridge.requests",
                "pelo.nativebridge.wire")) {
            assertTrue(module.packages().contains(internal), internal + " is in the module");
        }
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
