// The server's status and request codes are exactly the rows of the table the native library is built from.
package pelo.nativebridge.wire;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.IOException;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Collectors;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import pelo.nativebridge.BridgeStatus;

class CodeTableTest {
    private static final Map<String, Integer> statuses = new TreeMap<>();
    private static final Map<String, Integer> requests = new TreeMap<>();
    private static final Map<String, Integer> families = new TreeMap<>();

    @BeforeAll
    static void readTable() throws IOException {
        String table = System.getProperty("pelo.codesTable");
        assertNotNull(table, "the build passes pelo.codesTable");
        for (String line : Files.readAllLines(Path.of(table))) {
            if (line.isBlank() || line.startsWith("#")) {
                continue;
            }
            String[] fields = line.split("\t+");
            int code = Integer.parseInt(fields[2]);
            switch (fields[0]) {
                case "status" -> statuses.put(fields[1], code);
                case "to-java", "to-native" -> {
                    requests.put(fields[1], code);
                    families.put(fields[1], Integer.parseInt(fields[3]));
                }
                default -> throw new AssertionError("a row of no known kind: " + line);
            }
        }
    }

    /** Every static final int of the class, by name: a constant added to the class by hand shows up too. */
    private static Map<String, Integer> constantsOf(Class<?> c) throws IllegalAccessException {
        Map<String, Integer> constants = new TreeMap<>();
        for (Field f : c.getDeclaredFields()) {
            int m = f.getModifiers();
            if (Modifier.isStatic(m) && Modifier.isFinal(m) && f.getType() == int.class) {
                f.setAccessible(true);
                constants.put(f.getName(), f.getInt(null));
            }
        }
        return constants;
    }

    @Test
    void statusConstantsAreTheTablesStatuses() throws IllegalAccessException {
        assertEquals(statuses, constantsOf(BridgeStatus.class));
    }

    @Test
    void requestConstantsAreTheTablesRequests() throws IllegalAccessException {
        assertEquals(requests, constantsOf(RequestCodes.class));
    }

    @Test
    void familiesRunThroughTheTypes() {
        // Fields and arrays have a value of each type but void; a call may return nothing.
        assertEquals(
                Map.of(
                        "CALL_METHOD",
                        JavaType.values().length,
                        "GET_ARRAY",
                        JavaType.VALUE_TYPES,
                        "GET_FIELD",
                        JavaType.VALUE_TYPES,
                        "SET_ARRAY",
                        JavaType.VALUE_TYPES,
                        "SET_FIELD",
                        JavaType.VALUE_TYPES),
                families.entrySet().stream()
                        .filter(e -> e.getValue() > 1)
                        .collect(Collectors.toMap(Map.Entry::getKey, Map.Entry::getValue)));
    }

    @Test
    void theTypesAreTheTablesRowsInItsOrder() {
        // A constant added to JavaType by hand, or one left out, shifts every family code after it.
        assertEquals(
                JavaTypeRows.ROWS.stream().map(JavaTypeRows.Row::name).toList(),
                java.util.Arrays.stream(JavaType.values()).map(Enum::name).toList());
        for (JavaType type : JavaType.values()) {
            JavaTypeRows.Row row = JavaTypeRows.ROWS.get(type.ordinal());
            assertEquals(row.letter(), type.letter, type.name());
            assertEquals(row.wireWidth(), type.wireWidth(), type.name());
        }
    }
}
