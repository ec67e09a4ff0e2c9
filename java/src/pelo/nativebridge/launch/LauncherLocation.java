// Where the launcher program is found when no setting names it.
package pelo.nativebridge.launch;

import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;

/**
 * An installed tree keeps the server's jar in {@code share/java/} and the launcher in
 * {@code libexec/} under one prefix; a jar copied elsewhere may have the launcher beside it. So the
 * launcher is looked for beside the jar, then at the installed tree's place relative to the jar,
 * then on PATH.
 */
public final class LauncherLocation {
    private LauncherLocation() {}

    public static final String NAME = "peloNativeBridgeLauncher";
    public static final String INSTALLED_RELATIVE = "../../libexec/";

    /** The places looked at, in order: beside the jar, the installed tree's place, each PATH entry. */
    public static List<Path> candidates(Path codeSource, String pathVariable) {
        List<Path> places = new ArrayList<>();
        if (codeSource != null && Files.isRegularFile(codeSource)) {
            Path directory = codeSource.toAbsolutePath().getParent();
            places.add(directory.resolve(NAME));
            places.add(directory.resolve(INSTALLED_RELATIVE + NAME).normalize());
        }
        if (pathVariable != null) {
            for (String entry : pathVariable.split(":")) {
                // An empty entry is the working directory, which a server should not run programs from.
                if (!entry.isEmpty()) {
                    places.add(Path.of(entry, NAME));
                }
            }
        }
        return places;
    }

    /** The first candidate that is an executable file. */
    public static Optional<Path> find(Path codeSource, String pathVariable) {
        return candidates(codeSource, pathVariable).stream()
                .filter(p -> Files.isRegularFile(p) && Files.isExecutable(p))
                .findFirst();
    }

    /** The jar (or class directory) a class was loaded from, or null when it cannot be told. */
    public static Path codeSource(Class<?> type) {
        CodeSource source = type.getProtectionDomain().getCodeSource();
        if (source == null || source.getLocation() == null) {
            return null;
        }
        try {
            return Path.of(source.getLocation().toURI());
        } catch (URISyntaxException | RuntimeException e) {
            // not a file (a run-time image, a remote jar): nothing lies beside it
            return null;
        }
    }
}
