// The flight-recorder event of one call from Java into native code, off unless a recording asks for it.
package pelo.nativebridge.monitor;

import java.util.function.Consumer;
import jdk.jfr.Category;
import jdk.jfr.Description;
import jdk.jfr.Enabled;
import jdk.jfr.Event;
import jdk.jfr.Label;
import jdk.jfr.Name;
import jdk.jfr.StackTrace;
import jdk.jfr.Threshold;
import pelo.nativebridge.wire.Callee;
import pelo.nativebridge.wire.PacketBuilder;
import pelo.nativebridge.wire.RequestCodes;

/**
 * One native function run from Java, from its request built to its answer taken, or its failure.
 * Made only while a recording has it enabled, as {@link RequestServedEvent}.
 */
@Name(CallMadeEvent.NAME)
@Category({"Native Bridge"})
@Label("Native Call Made")
@Description("A call from Java into a native function over the bridge: the function, how it was found, its status")
@Enabled(false)
@Threshold("1 ms")
@StackTrace(false)
public final class CallMadeEvent extends Event {
    public static final String NAME = "pelo.nativebridge.CallMade";
    private static final CallMadeEvent PROBE = new CallMadeEvent();
    /** A request's type byte, id and code, before the texts that name the function. */
    @Label("Connection")
    @Description("The connection's label, as its MBean and the log name it")
    public String connection;

    @Label("Object")
    @Description("The shared object the symbol is looked up in; empty for a registered function")
    public String object;

    @Label("Member")
    @Description("The function's symbol or registered name")
    public String member;

    @Label("Family")
    @Description("symbol or registered: how the native side finds the function")
    public String family;

    @Label("Request Code")
    public int code;

    @Label("Status")
    @Description("0 for success, 28 when the connection ended, 29 on a timeout, else the native side's status")
    public int status;

    public static boolean enabled() {
        return PROBE.isEnabled();
    }

    /**
     * The event of a call about to be made, begun now, naming the function that head writes; null
     * while no recording has it enabled. Head only writes texts, so writing it again here sends
     * nothing.
     */
    public static CallMadeEvent begin(String connection, int code, Consumer<PacketBuilder> head) {
        if (!PROBE.isEnabled()) {
            return null;
        }
        CallMadeEvent event = new CallMadeEvent();
        event.begin();
        event.connection = connection;
        event.code = code;
        boolean bySymbol = code == RequestCodes.INVOKE_BY_SYMBOL;
        event.family = bySymbol ? "symbol" : "registered";
        Callee callee = Callee.of(code, head);
        event.object = callee.sharedObject();
        event.member = callee.function();
        return event;
    }

    public void finish(int outcome) {
        end();
        if (shouldCommit()) {
            status = outcome;
            commit();
        }
    }
}
