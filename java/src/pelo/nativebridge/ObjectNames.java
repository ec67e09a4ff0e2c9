// The names under which one connection reaches Java objects: its own table, then the published names.
package pelo.nativebridge;

import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A connection's view of the server's objects. Names the connection received or created live in
 * its own table and vanish with it; published names belong to the server, are seen by every
 * connection and cannot be replaced or released by one. The text "null" is the null reference.
 */
final class ObjectNames {
    static final String NULL_NAME = "null";

    /** One object of the connection's table; chosenByServer tells handed-out names from the peer's own. */
    private record Entry(Object object, boolean chosenByServer) {}

    private final Map<String, Entry> own = new ConcurrentHashMap<>();
    private final Map<String, Object> published;
    private final AtomicLong serial;
    /** Set when the connection has ended: nothing may enter the table any more. */
    private volatile boolean closed;

    /**
     * @param published the server's published names, shared by all connections
     * @param serial the server's counter for chosen names, so they are unique across connections
     */
    ObjectNames(Map<String, Object> published, AtomicLong serial) {
        this.published = published;
        this.serial = serial;
    }

    /** The object of a name, null for "null"; status 1 with the name when there is none. */
    Object resolve(String name) throws BridgeError {
        if (NULL_NAME.equals(name)) {
            return null;
        }
        Entry entry = own.get(name);
        if (entry != null) {
            return entry.object;
        }
        Object object = published.get(name);
        if (object == null) {
            throw new BridgeError(BridgeStatus.NO_SUCH_OBJECT, name);
        }
        return object;
    }

    /** Whether the name is known to this connection ("null" is not). */
    boolean knows(String name) {
        return own.containsKey(name) || published.containsKey(name);
    }

    /**
     * Hands an object to the peer under a new name of the server's choosing, such as
     * "java.lang.String#17"; "null" for the null reference. Each hand-off gets a name of its own,
     * so the peer releasing one name never takes an object away from another holder of it.
     */
    String handOut(Object object) throws BridgeError {
        if (object == null) {
            return NULL_NAME;
        }
        String type = object.getClass().getTypeName();
        while (true) {
            String name = type + "#" + serial.incrementAndGet();
            // The peer may have chosen such a name itself; skip it rather than replace its object.
            if (!published.containsKey(name) && own.putIfAbsent(name, new Entry(object, true)) == null) {
                admitted(name);
                return name;
            }
        }
    }

    /** Keeps an object under a name the peer chose, replacing an earlier object of its own. */
    void putNamed(String name, Object object) throws BridgeError {
        if (NULL_NAME.equals(name)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "the name null stands for the null reference");
        }
        if (published.containsKey(name)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "cannot replace published name " + name);
        }
        own.put(name, new Entry(object, false));
        admitted(name);
    }

    /**
     * A name put in while the connection was ending is taken out again: clear() sets the flag
     * before it empties the table, so every entry is either seen by clear() or removed here.
     */
    private void admitted(String name) throws BridgeError {
        if (closed) {
            own.remove(name);
            throw new BridgeError(BridgeStatus.CONNECTION_CLOSED, "connection ended");
        }
    }

    /**
     * Drops a name of the connection's table. Releasing a published name or "null" does nothing:
     * the connection lets go of its use of it, the object stays. An unknown name is status 1.
     */
    void release(String name) throws BridgeError {
        if (NULL_NAME.equals(name) || own.remove(name) != null || published.containsKey(name)) {
            return;
        }
        throw new BridgeError(BridgeStatus.NO_SUCH_OBJECT, name);
    }

    /** Drops a name if the connection still holds it (a temporary name the peer may have released). */
    void forget(String name) {
        own.remove(name);
    }

    /**
     * Takes the object of a name that the peer gives back as a function result. A name the server
     * handed out passes to Java with the result and leaves the table; names the peer chose and
     * published names stay.
     */
    Object takeResult(String name) throws BridgeError {
        Entry entry = own.get(name);
        if (entry != null && entry.chosenByServer) {
            own.remove(name, entry);
            return entry.object;
        }
        return resolve(name);
    }

    int size() {
        return own.size();
    }

    void clear() {
        closed = true;
        own.clear();
    }
}
