// Type texts as the peer writes them: how signatures split, which descriptors hold, what each form resolves to.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.requests.TypeNames;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.ProtocolViolation;

class TypeNamesTest {
    private final TypeNames types = new TypeNames(TypeNamesTest.class.getClassLoader());

    /** A signature and its elements, or null when it cannot be split. */
    record Split(String signature, List<String> elements) {
        @Override
        public String toString() {
            return '"' + signature + '"';
        }
    }

    static Stream<Split> splits() {
        return Stream.of(
                new Split("", List.of()),
                new Split("ZBCSIJFD", List.of("Z", "B", "C", "S", "I", "J", "F", "D")),
                new Split("ILjava/lang/String;J", List.of("I", "Ljava/lang/String;", "J")),
                new Split("[I[[Ljava/lang/Object;Z", List.of("[I", "[[Ljava/lang/Object;", "Z")),
                // Anything before a letter or "L" joins its element: split, but no descriptor.
                new Split("xyI", List.of("xyI")),
                new Split("L;", List.of("L;")),
                new Split("L[I;", List.of("L[I;")),
                // "O" and "V" tag native values; in a signature they are no letters.
                new Split("O", null),
                new Split("IV", null),
                new Split("[", null),
                new Split("I[", null),
                new Split("L", null),
                new Split("ILjava/lang/String", null),
                new Split("x", null));
    }

    @ParameterizedTest
    @MethodSource("splits")
    void signaturesSplitAsTheNativeSideWritesTheirArguments(Split c) throws Exception {
        if (c.elements() != null) {
            assertEquals(c.elements(), TypeNames.split(c.signature()));
            return;
        }
        ProtocolViolation violation = assertThrows(ProtocolViolation.class, () -> TypeNames.split(c.signature()));
        assertEquals(BridgeStatus.ILLEGAL_SIGNATURE, violation.status);
        assertEquals(c.signature(), violation.getMessage());
    }

    @ParameterizedTest
    @CsvSource({
        "I, true",
        "D, true",
        "[I, true",
        "[[Ljava/lang/String;, true",
        "Lx;, true",
        "[Ljava.lang.String;, true",
        "V, false",
        "O, false",
        "L, false",
        "'', false",
        "'[', false",
        "II, false",
        "L;, false",
        "[L;, false",
        "Ljava/lang/String, false",
        "La;b;, false",
        "L[I;, false",
        "java/lang/String, false"
    })
    void descriptorsFollowTheFieldDescriptorGrammar(String element, boolean isDescriptor) {
        assertEquals(isDescriptor, TypeNames.isDescriptor(element), element);
    }

    static Stream<Object[]> resolvable() {
        String deepest = "int" + "[]".repeat(255);
        Class<?> deepestClass = int.class;
        for (int i = 0; i < 255; i++) {
            deepestClass = deepestClass.arrayType();
        }
        return Stream.of(
                new Object[] {"I", int.class},
                new Object[] {"Z", boolean.class},
                new Object[] {"D", double.class},
                new Object[] {"int", int.class},
                new Object[] {"char", char.class},
                new Object[] {"boolean", boolean.class},
                new Object[] {"java.lang.String", String.class},
                new Object[] {"java/lang/String", String.class},
                new Object[] {"Ljava/lang/String;", String.class},
                new Object[] {"java.util.Map$Entry", Map.Entry.class},
                new Object[] {"[I", int[].class},
                new Object[] {"[[Ljava/lang/String;", String[][].class},
                new Object[] {"[Ljava.lang.String;", String[].class},
                new Object[] {"int[]", int[].class},
                new Object[] {"java.lang.String[][]", String[][].class},
                new Object[] {"[I[]", int[][].class},
                new Object[] {deepest, deepestClass});
    }

    @ParameterizedTest
    @MethodSource("resolvable")
    void everyAcceptedFormResolves(String text, Class<?> expected) throws Exception {
        assertSame(expected, types.resolve(text));
        assertSame(expected, types.resolve(text), "from the cache");
    }

    @ParameterizedTest
    @CsvSource({
        "''",
        "V",
        "void",
        "void[]",
        "O",
        "L;",
        "java.lang.String;",
        "Ljava/lang/String",
        "[",
        "[]",
        "[V",
        "int[",
        "pelo.nativebridge.NoSuchType",
        "[Lpelo/nativebridge/NoSuchType;",
        "Integer"
    })
    void textsThatNameNoClassAreStatus7(String text) {
        BridgeError e = assertThrows(BridgeError.class, () -> types.resolve(text));
        assertEquals(BridgeStatus.NO_SUCH_CLASS, e.status);
        assertEquals(text, e.detail());
    }

    @Test
    void noArrayPassesTheJvmsDimensions() {
        for (String text : List.of(
                "int" + "[]".repeat(256),
                "[".repeat(256) + "I",
                "[".repeat(255) + "I[]",
                "java.lang.Object" + "[]".repeat(30000))) {
            BridgeError e = assertThrows(BridgeError.class, () -> types.resolve(text));
            assertEquals(BridgeStatus.NO_SUCH_CLASS, e.status);
        }
    }

    @Test
    void parameterTypesTakeDescriptorsOnly() throws Exception {
        String signature = "ZLjava/lang/String;[D";
        assertArrayEquals(
                new Class<?>[] {boolean.class, String.class, double[].class},
                types.parameterTypes(signature, TypeNames.split(signature)));

        // Elements that split but are no descriptors.
        for (String bad : List.of("xI", "L;I")) {
            BridgeError e = assertThrows(BridgeError.class, () -> types.parameterTypes(bad, TypeNames.split(bad)));
            assertEquals(BridgeStatus.ILLEGAL_SIGNATURE, e.status);
            assertEquals(bad, e.detail());
        }
        BridgeError e = assertThrows(
                BridgeError.class, () -> types.parameterTypes("ILno/Such;", TypeNames.split("ILno/Such;")));
        assertEquals(BridgeStatus.NO_SUCH_CLASS, e.status);
        assertEquals("Lno/Such;", e.detail());
    }

    @Test
    void thePolicyDecidesByTheElementClassBeforeLoading() throws Exception {
        TypeNames restricted = new TypeNames(
                TypeNamesTest.class.getClassLoader(),
                AccessPolicy.restricted(List.of()).rules(),
                Map.of("fixture", new Fixture()));
        for (String text :
                List.of("java.lang.Runtime", "Ljava/lang/Runtime;", "[[Ljava/lang/Runtime;", "java.lang.Runtime[]")) {
            BridgeError e = assertThrows(BridgeError.class, () -> restricted.resolve(text), text);
            assertEquals(BridgeStatus.ILLEGAL_ACCESS, e.status);
            assertEquals("refused by the access policy: class java.lang.Runtime", e.detail());
        }
        // Primitives, their arrays, the value types and the published objects' classes stay open.
        for (String text : List.of(
                "I", "[J", "double[]", "java.lang.String", "[Ljava/lang/Integer;", "pelo.nativebridge.Fixture")) {
            restricted.resolve(text);
        }
    }

    @Test
    void theLimitCountsClassesByTheirNameOnceAndNamesOfNoClassToo() throws Exception {
        TypeNames limited = new TypeNames(
                TypeNamesTest.class.getClassLoader(), AccessPolicy.open().rules(), Map.of(), 3);
        // One class however it is written; primitives cost nothing.
        for (String text :
                List.of("java.lang.String", "java/lang/String", "Ljava/lang/String;", "I", "int", "double")) {
            limited.resolve(text);
        }
        assertSame(int[].class, limited.resolve("[I"));
        assertSame(int[].class, limited.resolve("int[]"));
        assertEquals(2, limited.held());
        // A name the loader could not find keeps its place, and is status 7 again, not a refusal.
        for (int i = 0; i < 2; i++) {
            assertEquals(
                    BridgeStatus.NO_SUCH_CLASS,
                    assertThrows(BridgeError.class, () -> limited.resolve("no.Such")).status);
        }
        assertEquals(3, limited.held());
        for (String text : List.of("[[I", "java.lang.String[]", "[Ljava/lang/String;", "java.util.List")) {
            BridgeError e = assertThrows(BridgeError.class, () -> limited.resolve(text), text);
            assertEquals(BridgeStatus.ILLEGAL_ACCESS, e.status);
            assertEquals(
                    "type limit reached: requests have had the server load 3 distinct types, its limit; " + text
                            + " would be one more",
                    e.detail());
        }
        BridgeError array = assertThrows(BridgeError.class, () -> limited.arrayOf(String.class, "java.lang.String"));
        assertEquals(BridgeStatus.ILLEGAL_ACCESS, array.status);
        // What is held stays usable; the primitives and their letters stay free.
        assertSame(String.class, limited.resolve("Ljava/lang/String;"));
        assertSame(int[].class, limited.arrayOf(int.class, "int"));
        assertSame(long.class, limited.resolve("J"));
        assertEquals(3, limited.held());
    }
}
