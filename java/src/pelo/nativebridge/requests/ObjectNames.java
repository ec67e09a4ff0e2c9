// The names under which one connection reaches Java objects: its own table, then the published names.
package pelo.nativebridge.requests;

import java.lang.reflect.Array;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import pelo.nativebridge.BridgeStatus;
import pelo.nativebridge.wire.BridgeError;
import pelo.nativebridge.wire.JavaType;

/**
 * A connection's view of the server's objects. Names the connection received or created live in
 * its own table and vanish with it; published names belong to the server, are seen by every
 * connection and cannot be replaced or released by one. The text "null" is the null reference.
 *
 * <p>What one connection may hold is bounded by its {@link Quotas}: the objects in its table;
 * the bytes of the arrays and strings that the table holds because the connection created them or
 * a method it called returned them, and of the requests being read and waiting to be served; and
 * the distinct types of the arrays it created (each a class that stays loaded once made). The
 * server's {@link MemoryLimit} bounds all connections together, counting as well what each entry
 * costs beyond its object. A request past a quota or the limit is refused with status 4 and a
 * text that names it; the connection goes on.
 */
public final class ObjectNames {
    public static final String NULL_NAME = "null";

    /**
     * What one connection may hold; the defaults are the server builder's.
     *
     * @param objects entries in its table
     * @param bytes bytes of the arrays and strings its table holds that it created or that methods
     *     it called returned, and of its requests being read or waiting to be served
     * @param arrayTypes distinct element types of the arrays it created
     */
    public record Quotas(int objects, long bytes, int arrayTypes) {
        public static final Quotas DEFAULT = new Quotas(1_000_000, 512L << 20, 1_000);
    }

    /**
     * What an entry of the table costs beyond its object: the entry, the map's node, the name and
     * the object's own header, about what a million empty strings were measured to take. The
     * server builder's memoryLimit Javadoc and the guide give the figure.
     */
    public static final long ENTRY_BYTES = 160;

    /**
     * One object of the connection's table; chosenByServer tells handed-out names from the peer's
     * own, bytes is what it counts against the connection's byte quota, cost what it counts
     * against the server's memory limit.
     */
    private record Entry(Object object, boolean chosenByServer, long bytes, long cost) {}

    private final Map<String, Entry> own = new ConcurrentHashMap<>();
    private final Map<String, Object> published;
    private final AtomicLong serial;
    private final Quotas quotas;
    private final MemoryLimit memory;
    /** Bytes counted against the byte quota; guarded by this. */
    private long bytesHeld;
    /** What the connection took from the server's memory limit; guarded by this. */
    private long memoryHeld;

    private final Set<String> arrayTypes = ConcurrentHashMap.newKeySet();
    /** Set when the connection has ended: nothing may enter the table any more. */
    private volatile boolean closed;

    /**
     * @param published the server's published names, shared by all connections
     * @param serial the server's counter for chosen names, so they are unique across connections
     */
    public ObjectNames(Map<String, Object> published, AtomicLong serial) {
        this(published, serial, Quotas.DEFAULT);
    }

    /**
     * @param published the server's published names, shared by all connections
     * @param serial the server's counter for chosen names
     * @param quotas what the connection may hold
     */
    public ObjectNames(Map<String, Object> published, AtomicLong serial, Quotas quotas) {
        this(published, serial, quotas, MemoryLimit.NONE);
    }

    /**
     * @param published the server's published names, shared by all connections
     * @param serial the server's counter for chosen names
     * @param quotas what the connection may hold
     * @param memory what all connections may hold together
     */
    public ObjectNames(Map<String, Object> published, AtomicLong serial, Quotas quotas, MemoryLimit memory) {
        this.published = published;
        this.serial = serial;
        this.quotas = quotas;
        this.memory = memory;
    }

    /**
     * Counts bytes that a request is about to create or read against the byte quota and the
     * server's memory limit, before it allocates them; status 4 when they do not fit. The caller
     * gives them back with {@link #unreserve} unless it puts what it created in the table with them.
     */
    public void reserve(long bytes) throws BridgeError {
        BridgeError refused = tryReserve(bytes);
        if (refused != null) {
            throw refused;
        }
    }

    /** As {@link #reserve}, with the refusal returned rather than thrown: null when the bytes were taken. */
    public synchronized BridgeError tryReserve(long bytes) {
        if (bytes > quotas.bytes() - bytesHeld) {
            return new BridgeError(
                    BridgeStatus.ILLEGAL_ACCESS,
                    "quota reached: " + bytes + " more bytes of arrays and" + " strings would pass the connection's "
                            + quotas.bytes() + "; release some first");
        }
        BridgeError refused = takeMemory(bytes);
        if (refused == null) {
            bytesHeld += bytes;
        }
        return refused;
    }

    public synchronized void unreserve(long bytes) {
        bytesHeld -= bytes;
        giveMemory(bytes);
    }

    /** Takes from the server's limit what the connection is about to hold; the refusal, or null. Called holding this. */
    private BridgeError takeMemory(long bytes) {
        if (closed) {
            return new BridgeError(BridgeStatus.CONNECTION_CLOSED, "connection ended");
        }
        if (!memory.take(bytes)) {
            return memory.reached(bytes);
        }
        memoryHeld += bytes;
        return null;
    }

    /** Gives back to the server's limit; once the connection has ended, clear() has given back all it held. */
    private void giveMemory(long bytes) {
        if (!closed) {
            memoryHeld -= bytes;
            memory.give(bytes);
        }
    }

    /**
     * The work of a request whose reading reserved bytes: they are given back once it has been
     * served, whatever the outcome, and only once. A request that the reader hands to a worker
     * is served again from the start, so it keeps them until then.
     */
    public Served holding(long bytes, Served served) {
        if (bytes == 0) {
            return served;
        }
        AtomicBoolean given = new AtomicBoolean();
        return out -> {
            boolean again = false;
            try {
                served.serve(out);
            } catch (ReaderThread.Unserved e) {
                again = true;
                throw e;
            } finally {
                if (!again && given.compareAndSet(false, true)) {
                    unreserve(bytes);
                }
            }
        };
    }

    /**
     * The bytes a method's result counts against the byte quota: a string's characters at the
     * width Java keeps them in, an array's elements at their width (8 bytes a reference); any
     * other object counts only as an entry of the table.
     */
    public static long bytesOf(Object object) {
        if (object instanceof String text) {
            return textBytes(text);
        }
        if (object != null && object.getClass().isArray()) {
            Class<?> component = object.getClass().getComponentType();
            JavaType type = component.isPrimitive() ? JavaType.ofPrimitive(component) : JavaType.OBJECT;
            return (long) Array.getLength(object) * (type == JavaType.OBJECT ? 8 : type.wireWidth());
        }
        return 0;
    }

    /** One byte a character while every character fits in one, as Java then keeps them; else two. */
    private static long textBytes(String text) {
        int length = text.length();
        for (int i = 0; i < length; i++) {
            if (text.charAt(i) > 0xFF) {
                return 2L * length;
            }
        }
        return length;
    }

    /** Status 4 when arrays of the element type would be one type more than the quota allows. */
    public void checkArrayType(String elementType) throws BridgeError {
        if (!arrayTypes.contains(elementType) && arrayTypes.size() >= quotas.arrayTypes()) {
            throw arrayTypesReached(elementType);
        }
    }

    /** Counts an array's element type among those the connection created arrays of; status 4 past the quota. */
    public void admitArrayType(String elementType) throws BridgeError {
        if (!arrayTypes.contains(elementType)) {
            if (arrayTypes.size() >= quotas.arrayTypes()) {
                throw arrayTypesReached(elementType);
            }
            arrayTypes.add(elementType);
        }
    }

    private BridgeError arrayTypesReached(String elementType) {
        return new BridgeError(
                BridgeStatus.ILLEGAL_ACCESS,
                "quota reached: the connection created arrays of " + quotas.arrayTypes()
                        + " distinct types, its limit; " + elementType + " would be one more");
    }

    /** Room for one more counted entry: status 4 past the object quota or the server's memory limit. */
    private void admitObject() throws BridgeError {
        if (own.size() >= quotas.objects()) {
            throw new BridgeError(
                    BridgeStatus.ILLEGAL_ACCESS,
                    "quota reached: the connection's table holds " + quotas.objects()
                            + " objects, its limit; release some first");
        }
        takeEntry();
    }

    private void takeEntry() throws BridgeError {
        BridgeError refused;
        synchronized (this) {
            refused = takeMemory(ENTRY_BYTES);
        }
        if (refused != null) {
            throw refused;
        }
    }

    private void dropped(Entry entry) {
        if (entry != null && (entry.bytes != 0 || entry.cost != 0)) {
            synchronized (this) {
                bytesHeld -= entry.bytes;
                giveMemory(entry.cost);
            }
        }
    }

    /** The object of a name, null for "null"; status 1 with the name when there is none. */
    public Object resolve(String name) throws BridgeError {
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
    public boolean knows(String name) {
        return own.containsKey(name) || published.containsKey(name);
    }

    /**
     * Hands an object to the peer under a new name of the server's choosing, such as
     * "java.lang.String#17"; "null" for the null reference. Each hand-off gets a name of its own,
     * so the peer releasing one name never takes an object away from another holder of it.
     */
    public String handOut(Object object) throws BridgeError {
        return handOut(object, 0, true);
    }

    /** As {@link #handOut(Object)}, for what the request created with bytes reserved for it. */
    public String handOutCreated(Object object, long bytes) throws BridgeError {
        return handOut(object, bytes, true);
    }

    /**
     * As {@link #handOut(Object)} for what a method returned: a string or an array counts its
     * bytes ({@link #bytesOf}) against the byte quota and the memory limit before it enters the
     * table, so that results the peer never releases cannot grow without bound.
     */
    public String handOutResult(Object object) throws BridgeError {
        if (object == null) {
            return NULL_NAME;
        }
        long bytes = bytesOf(object);
        reserve(bytes);
        try {
            return handOut(object, bytes, true);
        } catch (BridgeError | RuntimeException e) {
            unreserve(bytes);
            throw e;
        }
    }

    /**
     * As {@link #handOut(Object)} for the arguments of Java's own calls, which the table holds
     * only while the call lasts; the peer does not choose them, so no quota applies.
     */
    public String handOutArgument(Object object) throws BridgeError {
        return handOut(object, 0, false);
    }

    private String handOut(Object object, long bytes, boolean counted) throws BridgeError {
        if (object == null) {
            return NULL_NAME;
        }
        ReaderServing.changing("named an object");
        if (counted) {
            admitObject();
        }
        Entry entry = new Entry(object, true, bytes, counted ? bytes + ENTRY_BYTES : bytes);
        String type = object.getClass().getTypeName();
        while (true) {
            String name = type + "#" + serial.incrementAndGet();
            // The peer may have chosen such a name itself; skip it rather than replace its object.
            if (!published.containsKey(name) && own.putIfAbsent(name, entry) == null) {
                admitted(name);
                return name;
            }
        }
    }

    /** Keeps an object under a name the peer chose, replacing an earlier object of its own. */
    public void putNamed(String name, Object object) throws BridgeError {
        putNamed(name, object, 0);
    }

    /** As {@link #putNamed(String, Object)}, for what the request created with bytes reserved for it. */
    public void putNamed(String name, Object object, long bytes) throws BridgeError {
        if (NULL_NAME.equals(name)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "the name null stands for the null reference");
        }
        if (published.containsKey(name)) {
            throw new BridgeError(BridgeStatus.ILLEGAL_ACCESS, "cannot replace published name " + name);
        }
        ReaderServing.changing("named an object");
        if (!own.containsKey(name)) {
            admitObject();
        } else {
            // A replacement is counted as a new entry, and the one it replaces gives its cost back.
            takeEntry();
        }
        Entry replaced = own.put(name, new Entry(object, false, bytes, bytes + ENTRY_BYTES));
        dropped(replaced);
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
    public void release(String name) throws BridgeError {
        if (NULL_NAME.equals(name) || published.containsKey(name)) {
            return;
        }
        ReaderServing.changing("released an object");
        Entry entry = own.remove(name);
        if (entry != null) {
            dropped(entry);
            return;
        }
        throw new BridgeError(BridgeStatus.NO_SUCH_OBJECT, name);
    }

    /** Drops a name if the connection still holds it (a temporary name the peer may have released). */
    public void forget(String name) {
        dropped(own.remove(name));
    }

    /**
     * Takes the object of a name that the peer gives back as a function result. A name the server
     * handed out passes to Java with the result and leaves the table; names the peer chose and
     * published names stay.
     */
    public Object takeResult(String name) throws BridgeError {
        Entry entry = own.get(name);
        if (entry != null && entry.chosenByServer) {
            if (own.remove(name, entry)) {
                dropped(entry);
            }
            return entry.object;
        }
        return resolve(name);
    }

    public int size() {
        return own.size();
    }

    /** Bytes counted against the byte quota now. */
    public synchronized long bytesHeld() {
        return bytesHeld;
    }

    /**
     * Ends the table: what the connection took from the server's memory limit goes back at once,
     * including what requests it never finished had reserved.
     */
    public void clear() {
        synchronized (this) {
            closed = true;
            memory.give(memoryHeld);
            memoryHeld = 0;
        }
        for (String name : own.keySet()) {
            dropped(own.remove(name));
        }
    }
}
