// The names under which one connection reaches Java objects: its own table, then the published names.
package pelo.nativebridge;

import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A connection's view of the server's objects. Names the connection received or created live in
 * its own table and vanish with it; published names belong to the server, are seen by every
 * connection and cannot be replaced or released by one. The text "null" is the null reference.
 *
 * <p>What one connection may hold is bounded by its {@link Quotas}: the objects in its table,
 * the bytes of the arrays and strings it created that the table still holds, and the distinct
 * types of the arrays it created (each a class that stays loaded once made). A request past a
 * quota is refused with status 4 and a text that names the quota; the connection goes on.
 */
final class ObjectNames {
    static final String NULL_NAME = "null";

    /**
     * What one connection may hold; the defaults are the server builder's.
     *
     * @param objects entries in its table
     * @param bytes bytes of the arrays and strings it created, while its table holds them
     * @param arrayTypes distinct element types of the arrays it created
     */
    record Quotas(int objects, long bytes, int arrayTypes) {
        static final Quotas DEFAULT = new Quotas(1_000_000, 512L << 20, 1_000);
    }

    /**
     * One object of the connection's table; chosenByServer tells handed-out names from the peer's
     * own, bytes is what it counts against the connection's byte quota.
     */
    private record Entry(Object object, boolean chosenByServer, long bytes) {}

    private final Map<String, Entry> own = new ConcurrentHashMap<>();
    private final Map<String, Object> published;
    private final AtomicLong serial;
    private final Quotas quotas;
    private final AtomicLong bytesHeld = new AtomicLong();
    private final Set<String> arrayTypes = ConcurrentHashMap.newKeySet();
    /** Set when the connection has ended: nothing may enter the table any more. */
    private volatile boolean closed;

    /**
     * @param published the server's published names, shared by all connections
     * @param serial the server's counter for chosen names, so they are unique across connections
     */
    ObjectNames(Map<String, Object> published, AtomicLong serial) {
        this(published, serial, Quotas.DEFAULT);
    }

    /**
     * @param published the server's published names, shared by all connections
     * @param serial the server's counter for chosen names
     * @param quotas what the connection may hold
     */
    ObjectNames(Map<String, Object> published, AtomicLong serial, Quotas quotas) {
        this.published = published;
        this.serial = serial;
        this.quotas = quotas;
    }

    /**
     * Counts bytes that a request is about to create against the byte quota, before it creates
     * them; status 4 when they do not fit. The caller gives them back with {@link #unreserve}
     * unless it puts what it created in the table with them.
     */
    void reserve(long bytes) throws BridgeError {
        if (bytesHeld.addAndGet(bytes) > quotas.bytes()) {
            bytesHeld.addAndGet(-bytes);
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "quota reached: " + bytes + " more bytes of arrays and"
                + " strings would pass the connection's " + quotas.bytes() + "; release some first");
        }
    }

    void unreserve(long bytes) {
        bytesHeld.addAndGet(-bytes);
    }

    /** Status 4 when arrays of the element type would be one type more than the quota allows. */
    void checkArrayType(String elementType) throws BridgeError {
        if (!arrayTypes.contains(elementType) && arrayTypes.size() >= quotas.arrayTypes()) {
            throw arrayTypesReached(elementType);
        }
    }

    /** Counts an array's element type among those the connection created arrays of; status 4 past the quota. */
    void admitArrayType(String elementType) throws BridgeError {
        if (!arrayTypes.contains(elementType)) {
            if (arrayTypes.size() >= quotas.arrayTypes()) {
                throw arrayTypesReached(elementType);
            }
            arrayTypes.add(elementType);
        }
    }

    private BridgeError arrayTypesReached(String elementType) {
        return new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "quota reached: the connection created arrays of "
            + quotas.arrayTypes() + " distinct types, its limit; " + elementType + " would be one more");
    }

    private void admitObject() throws BridgeError {
        if (own.size() >= quotas.objects()) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "quota reached: the connection's table holds "
                + quotas.objects() + " objects, its limit; release some first");
        }
    }

    private void dropped(Entry entry) {
        if (entry != null && entry.bytes != 0) {
            bytesHeld.addAndGet(-entry.bytes);
        }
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
        return handOut(object, 0, true);
    }

    /** As {@link #handOut(Object)}, for what the request created with bytes reserved for it. */
    String handOutCreated(Object object, long bytes) throws BridgeError {
        return handOut(object, bytes, true);
    }

    /**
     * As {@link #handOut(Object)} for the arguments of Java's own calls, which the table holds
     * only while the call lasts; the peer does not choose them, so no quota applies.
     */
    String handOutArgument(Object object) throws BridgeError {
        return handOut(object, 0, false);
    }

    private String handOut(Object object, long bytes, boolean counted) throws BridgeError {
        if (object == null) {
            return NULL_NAME;
        }
        if (counted) {
            admitObject();
        }
        String type = object.getClass().getTypeName();
        while (true) {
            String name = type + "#" + serial.incrementAndGet();
            // The peer may have chosen such a name itself; skip it rather than replace its object.
            if (!published.containsKey(name) && own.putIfAbsent(name, new Entry(object, true, bytes)) == null) {
                admitted(name);
                return name;
            }
        }
    }

    /** Keeps an object under a name the peer chose, replacing an earlier object of its own. */
    void putNamed(String name, Object object) throws BridgeError {
        putNamed(name, object, 0);
    }

    /** As {@link #putNamed(String, Object)}, for what the request created with bytes reserved for it. */
    void putNamed(String name, Object object, long bytes) throws BridgeError {
        if (NULL_NAME.equals(name)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "the name null stands for the null reference");
        }
        if (published.containsKey(name)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "cannot replace published name " + name);
        }
        if (!own.containsKey(name)) {
            admitObject();
        }
        dropped(own.put(name, new Entry(object, false, bytes)));
        admitted(name);
    }

    /**
     * A name put in while the connection was ending is taken out again: clear() sets the flag
     * before it empties the table, so every entry is either seen by clear() or removed here.
     */
    private void admitted(String name) throws BridgeError {
        if (closed) {
            dropped(own.remove(name));
            throw new BridgeError(BridgeStatus.CONNECTION_CLOSED, "connection ended");
        }
    }

    /**
     * Drops a name of the connection's table. Releasing a published name or "null" does nothing:
     * the connection lets go of its use of it, the object stays. An unknown name is status 1.
     */
    void release(String name) throws BridgeError {
        if (NULL_NAME.equals(name) || published.containsKey(name)) {
            return;
        }
        Entry entry = own.remove(name);
        if (entry != null) {
            dropped(entry);
            return;
        }
        throw new BridgeError(BridgeStatus.NO_SUCH_OBJECT, name);
    }

    /** Drops a name if the connection still holds it (a temporary name the peer may have released). */
    void forget(String name) {
        dropped(own.remove(name));
    }

    /**
     * Takes the object of a name that the peer gives back as a function result. A name the server
     * handed out passes to Java with the result and leaves the table; names the peer chose and
     * published names stay.
     */
    Object takeResult(String name) throws BridgeError {
        Entry entry = own.get(name);
        if (entry != null && entry.chosenByServer) {
            if (own.remove(name, entry)) {
                dropped(entry);
            }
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
        bytesHeld.set(0);
    }
}
