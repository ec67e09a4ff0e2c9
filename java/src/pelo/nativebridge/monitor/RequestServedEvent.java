// The flight-recorder event of one native request served, off unless a recording asks for it.
package pelo.nativebridge.monitor;

import jdk.jfr.Category;
import jdk.jfr.Description;
import jdk.jfr.Enabled;
import jdk.jfr.Event;
import jdk.jfr.Label;
import jdk.jfr.Name;
import jdk.jfr.StackTrace;
import jdk.jfr.Threshold;
import pelo.nativebridge.wire.PacketReader;

/**
 * One request of a native process served, from the moment it was read to its response ready to
 * leave, waiting for a worker included. Made only while a recording has it enabled: the
 * check reads a flag of the event class through one instance made once, so a disabled event
 * allocates nothing.
 */
@Name(RequestServedEvent.NAME)
@Category({"Native Bridge"})
@Label("Native Request Served")
@Description("A request of a native process served by the bridge: what it acted on, its family and status")
@Enabled(false)
@Threshold("1 ms")
@StackTrace(false)
public final class RequestServedEvent extends Event {
    public static final String NAME = "pelo.nativebridge.RequestServed";
    private static final RequestServedEvent PROBE = new RequestServedEvent();

    @Label("Connection")
    @Description("The connection's label, as its MBean and the log name it")
    public String connection;

    @Label("Object")
    @Description("The object name, class name or element type the request acts on; empty when it names none")
    public String object;

    @Label("Member")
    @Description("The field or method the request reaches; empty for other families")
    public String member;

    @Label("Family")
    @Description("field, method, array, string, creation or release")
    public String family;

    @Label("Request Code")
    public int code;

    @Label("Status")
    @Description("0 for success, else the status of the error response")
    public int status;

    public static boolean enabled() {
        return PROBE.isEnabled();
    }

    /**
     * The event of the request just read, begun now, naming what the reader's first texts name;
     * null while no recording has it enabled.
     */
    public static RequestServedEvent begin(String connection, int code, PacketReader texts) {
        if (!PROBE.isEnabled()) {
            return null;
        }
        RequestServedEvent event = new RequestServedEvent();
        event.begin();
        RequestFamily family = RequestFamily.of(code);
        event.connection = connection;
        event.code = code;
        event.family = family == null ? "" : family.label;
        // Method calls send the method first and then its signature and target.
        boolean method = family == RequestFamily.METHOD;
        event.object = texts.text(method ? 2 : 0);
        event.member = method ? texts.text(0) : family == RequestFamily.FIELD ? texts.text(1) : "";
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
