// The restricted access policy: published objects, public members, named classes, no static writes.
package pelo.nativebridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import pelo.nativebridge.wire.JavaType;
import pelo.nativebridge.wire.RequestCodes;

class AccessPolicyTest {
    private static final String FIXTURE_CLASS = "pelo.nativebridge.Fixture";
    private static final int CALL_OBJECT = RequestCodes.CALL_METHOD + JavaType.OBJECT.ordinal();
    private static final int CALL_VOID = RequestCodes.CALL_METHOD + JavaType.VOID.ordinal();

    @TempDir
    Path directory;

    /** A peer of a new server with the policy, or with the builder's default for null. */
    private ScriptedPeer peerOf(AccessPolicy policy, List<AutoCloseable> closing) throws IOException {
        NativeBridgeServer.Builder builder =
                NativeBridgeServer.builder().socketPath(directory.resolve("s/NativeBridgeServer"));
        NativeBridgeServer server = (policy == null ? builder : builder.accessPolicy(policy)).build();
        closing.add(server);
        server.publish("fixture", new Fixture());
        server.publish("policy", new PolicyFixture());
        server.start();
        ScriptedPeer peer = ScriptedPeer.connect(server.socketPath());
        closing.add(0, peer);
        return peer;
    }

    private static Consumer<ScriptedPeer.Bytes> call(
            boolean isStatic, String method, String signature, String target, Consumer<ScriptedPeer.Bytes> args) {
        return b -> args.accept(b.z(isStatic).utf(method).utf(signature).utf(target));
    }

    record Refusal(String what, int code, Consumer<ScriptedPeer.Bytes> payload, String text) {
        @Override
        public String toString() {
            return what;
        }
    }

    static Stream<Refusal> refusals() {
        String policy = "refused by the access policy: ";
        return Stream.of(
                new Refusal(
                        "System.exit",
                        CALL_VOID,
                        call(true, "exit", "I", "java/lang/System", b -> b.i(3)),
                        policy + "class java.lang.System"),
                new Refusal(
                        "Runtime.getRuntime",
                        CALL_OBJECT,
                        call(true, "getRuntime", "", "java.lang.Runtime", b -> {}),
                        policy + "class java.lang.Runtime"),
                new Refusal(
                        "a process builder",
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf("java.lang.ProcessBuilder")
                                .utf("[Ljava/lang/String;")
                                .utf("null"),
                        policy + "class java.lang.ProcessBuilder"),
                new Refusal(
                        "a file written",
                        RequestCodes.INSTANTIATE_OBJECT,
                        b -> b.utf("java/io/FileOutputStream")
                                .utf("Ljava/lang/String;")
                                .utf("fixture"),
                        policy + "class java.io.FileOutputStream"),
                new Refusal(
                        "Class.forName",
                        CALL_OBJECT,
                        call(true, "forName", "Ljava/lang/String;", "java.lang.Class", b -> b.utf("fixture")),
                        policy + "class java.lang.Class"),
                new Refusal(
                        "the unsafe",
                        RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal(),
                        b -> b.utf("sun.misc.Unsafe").utf("theUnsafe"),
                        policy + "class sun.misc.Unsafe"),
                new Refusal(
                        "a private field",
                        RequestCodes.GET_FIELD,
                        b -> b.utf("fixture").utf("hidden"),
                        policy + "member hidden of " + FIXTURE_CLASS + " is not public"),
                new Refusal(
                        "a static written",
                        RequestCodes.SET_FIELD,
                        b -> b.utf(FIXTURE_CLASS).utf("staticInt").i(0),
                        policy + "static field staticInt may not be written"),
                new Refusal(
                        "an array of an unnamed class",
                        RequestCodes.CREATE_ARRAY,
                        b -> b.utf("java.util.ArrayList").i(1),
                        policy + "class java.util.ArrayList"));
    }

    @ParameterizedTest
    @MethodSource("refusals")
    void theRestrictedPolicyRefusesWhatIsNotPublishedOrNamed(Refusal refusal) throws Exception {
        List<AutoCloseable> closing = new ArrayList<>();
        try {
            ScriptedPeer peer = peerOf(AccessPolicy.restricted(List.of()), closing);
            ScriptedPeer.Reply reply = peer.fails(refusal.code(), refusal.payload());
            assertEquals(new ScriptedPeer.Reply(BridgeStatus.ILLEGAL_ACCESS, refusal.text()), reply);
            // The connection goes on, and reaches what is published.
            peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("intValue"));
            assertEquals(-2, peer.i32());
        } finally {
            for (AutoCloseable c : closing) {
                c.close();
            }
        }
    }

    @Test
    void publishedObjectsWhatTheyReturnAndNamedClassesAreReached() throws Exception {
        List<AutoCloseable> closing = new ArrayList<>();
        try {
            ScriptedPeer peer = peerOf(AccessPolicy.restricted(List.of("java.util.ArrayList")), closing);
            peer.ok(RequestCodes.GET_FIELD, b -> b.utf(FIXTURE_CLASS).utf("staticInt"));
            assertEquals(5, peer.i32());
            peer.ok(
                    RequestCodes.GET_FIELD + JavaType.OBJECT.ordinal(),
                    b -> b.utf("fixture").utf("list"));
            String list = peer.utf();
            peer.ok(RequestCodes.CALL_METHOD + JavaType.INT.ordinal(), call(false, "size", "", list, b -> {}));
            assertEquals(2, peer.i32());
            peer.ok(
                    RequestCodes.INSTANTIATE_OBJECT,
                    b -> b.utf("java.util.ArrayList").utf(""));
            assertTrue(peer.utf().startsWith("java.util.ArrayList#"));
            // What a published object returns is reachable, but not the JDK's reflection through it.
            peer.ok(CALL_OBJECT, call(false, "getClass", "", "fixture", b -> {}));
            String type = peer.utf();
            ScriptedPeer.Reply reply = peer.fails(CALL_OBJECT, call(false, "getName", "", type, b -> {}));
            assertEquals(
                    new ScriptedPeer.Reply(
                            BridgeStatus.ILLEGAL_ACCESS, "refused by the access policy: java.lang.Class"),
                    reply);
        } finally {
            for (AutoCloseable c : closing) {
                c.close();
            }
        }
    }

    @Test
    void theOpenPolicyIsTheDefaultAndReachesEverything() throws Exception {
        assertTrue(AccessPolicy.open().isOpen());
        List<AutoCloseable> closing = new ArrayList<>();
        try {
            ScriptedPeer peer = peerOf(null, closing);
            peer.ok(RequestCodes.GET_FIELD, b -> b.utf("fixture").utf("hidden"));
            assertEquals(42, peer.i32());
            peer.ok(
                    RequestCodes.SET_FIELD,
                    b -> b.utf(FIXTURE_CLASS).utf("staticInt").i(5));
        } finally {
            for (AutoCloseable c : closing) {
                c.close();
            }
        }
    }

    /** A restricted peer's call that returns an object name. */
    private static String returned(ScriptedPeer peer, String method, String target) throws IOException {
        peer.ok(CALL_OBJECT, call(false, method, "", target, b -> {}));
        return peer.utf();
    }

    private static void assertRefused(ScriptedPeer peer, int code, Consumer<ScriptedPeer.Bytes> payload, String text)
            throws IOException {
        assertEquals(
                new ScriptedPeer.Reply(BridgeStatus.ILLEGAL_ACCESS, "refused by the access policy: " + text),
                peer.fails(code, payload));
    }

    @Test
    void onlyPublicMembersOfPublicClassesAreReachedAPublicTypeDeclaringThemTooLetsThemThrough() throws Exception {
        List<AutoCloseable> closing = new ArrayList<>();
        try {
            ScriptedPeer peer = peerOf(AccessPolicy.restricted(List.of()), closing);
            String hidden = returned(peer, "hidden", "policy");
            String hiddenClass = "pelo.nativebridge.PolicyFixture$Hidden";
            // Supplier, a public interface, declares get: reached through it.
            peer.ok(CALL_OBJECT, call(false, "get", "", hidden, b -> {}));
            String got = peer.utf();
            peer.ok(RequestCodes.GET_STRING_UTF8, b -> b.utf(got));
            assertEquals("through Supplier", new String(peer.binary(), java.nio.charset.StandardCharsets.UTF_8));
            assertRefused(
                    peer,
                    CALL_OBJECT,
                    call(false, "secret", "", hidden, b -> {}),
                    "member secret of " + hiddenClass + " is in a class that is not public");
            assertRefused(
                    peer,
                    RequestCodes.GET_FIELD,
                    b -> b.utf(hidden).utf("count"),
                    "member count of " + hiddenClass + " is in a class that is not public");
        } finally {
            for (AutoCloseable c : closing) {
                c.close();
            }
        }
    }

    @Test
    void theRefusedClassesAndWhatExtendsThemAreRefusedWhateverTheAllowlistNames() throws Exception {
        List<AutoCloseable> closing = new ArrayList<>();
        try {
            ScriptedPeer peer = peerOf(
                    AccessPolicy.restricted(List.of(
                            "java.io.Closeable", "java.lang.AutoCloseable", "java.lang.Runtime", "java.lang.System")),
                    closing);
            // A class loader reached through an allowlisted interface it implements.
            String loader = returned(peer, "loader", "policy");
            assertRefused(peer, CALL_VOID, call(false, "close", "", loader, b -> {}), "java.net.URLClassLoader");
            assertRefused(
                    peer,
                    CALL_OBJECT,
                    call(false, "getResourceAsStream", "Ljava/lang/String;", loader, b -> b.utf("fixture")),
                    "java.net.URLClassLoader");
            assertRefused(
                    peer,
                    CALL_OBJECT,
                    call(true, "getRuntime", "", "java.lang.Runtime", b -> {}),
                    "class java.lang.Runtime");
            assertRefused(
                    peer,
                    CALL_VOID,
                    call(true, "exit", "I", "java.lang.System", b -> b.i(3)),
                    "class java.lang.System");
        } finally {
            for (AutoCloseable c : closing) {
                c.close();
            }
        }
    }

    @ParameterizedTest
    @CsvSource({"java.lang.Boolean, getBoolean, Z", "java.lang.Integer, getInteger, I", "java.lang.Long, getLong, J"})
    void theBoxesReadersOfSystemPropertiesAreRefusedAsSystemIs(String box, String method, char letter)
            throws Exception {
        List<AutoCloseable> closing = new ArrayList<>();
        try {
            ScriptedPeer peer = peerOf(AccessPolicy.restricted(List.of()), closing);
            peer.ok(
                    RequestCodes.CREATE_NAMED_STRING_UTF8,
                    b -> b.utf("key").binary("java.version".getBytes(java.nio.charset.StandardCharsets.UTF_8)));
            int code = letter == 'Z' ? RequestCodes.CALL_METHOD + JavaType.BOOLEAN.ordinal() : CALL_OBJECT;
            assertRefused(
                    peer,
                    code,
                    call(true, method, "Ljava/lang/String;", box, b -> b.utf("key")),
                    box + "." + method + " reads system properties, as java.lang.System does");
            // The box's other statics stay reachable.
            peer.ok(
                    RequestCodes.CALL_METHOD + JavaType.INT.ordinal(),
                    call(true, "hashCode", String.valueOf(letter), box, b -> {
                        switch (letter) {
                            case 'Z' -> b.z(true);
                            case 'I' -> b.i(7);
                            default -> b.l(7);
                        }
                    }));
            peer.i32();
        } finally {
            for (AutoCloseable c : closing) {
                c.close();
            }
        }
    }

    @Test
    void fieldRequestsNeverWriteStaticsButAMethodMayChangeThem() throws Exception {
        List<AutoCloseable> closing = new ArrayList<>();
        try {
            ScriptedPeer peer = peerOf(AccessPolicy.restricted(List.of()), closing);
            String policyClass = "pelo.nativebridge.PolicyFixture";
            assertRefused(
                    peer,
                    RequestCodes.SET_FIELD,
                    b -> b.utf(policyClass).utf("setting").i(9),
                    "static field setting may not be written");
            peer.ok(CALL_VOID, call(true, "setSetting", "I", policyClass, b -> b.i(9)));
            peer.ok(RequestCodes.GET_FIELD, b -> b.utf(policyClass).utf("setting"));
            assertEquals(9, peer.i32());
        } finally {
            PolicyFixture.setting = 1;
            for (AutoCloseable c : closing) {
                c.close();
            }
        }
    }
}
