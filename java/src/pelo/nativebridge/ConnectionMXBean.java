// The figures of one connection that JMX tools show: its peer, its requests, its calls and their times.
package pelo.nativebridge;

import java.util.SortedMap;

/**
 * A connection's figures, registered on the platform MBean server as
 * {@code pelo.nativebridge:type=Connection,server="<socket path>",name=<label>} from the
 * connection's start until it ends. Durations are in nanoseconds and counted in buckets a quarter
 * of a power of two wide, so a percentile reads up to a quarter above the true one (never above
 * the longest); a request's time runs from its being read to its response ready to leave,
 * waiting for a worker included, and a call's from its request built to its answer taken.
 */
public interface ConnectionMXBean {
    /**
     * The connection's label, as the log and {@link NativeConnection#toString()} give it.
     *
     * @return the label, such as {@code native-bridge-3}
     */
    String getLabel();

    /**
     * The peer's process id. The JDK reports a Unix-domain peer's user and group but not its
     * process, so this is -1.
     *
     * @return -1
     */
    long getPeerPid();

    /**
     * The user the peer runs as, from the socket's credentials.
     *
     * @return the user's name, empty when unknown
     */
    String getPeerUser();

    /**
     * The group the peer runs as, from the socket's credentials.
     *
     * @return the group's name, empty when unknown
     */
    String getPeerGroup();

    /**
     * Objects in the connection's own table now.
     *
     * @return the count
     */
    int getObjects();

    /**
     * Field requests served, gets and sets.
     *
     * @return the count, failed ones included
     */
    long getFieldRequests();

    /**
     * Method calls served.
     *
     * @return the count, failed ones included
     */
    long getMethodRequests();

    /**
     * Array requests served: elements got and set, lengths.
     *
     * @return the count, failed ones included
     */
    long getArrayRequests();

    /**
     * Requests for the bytes of strings served.
     *
     * @return the count, failed ones included
     */
    long getStringRequests();

    /**
     * Requests that made an object served: strings, arrays, instances.
     *
     * @return the count, failed ones included
     */
    long getCreationRequests();

    /**
     * Releases of object names served.
     *
     * @return the count, failed ones included
     */
    long getReleaseRequests();

    /**
     * Requests answered with an error.
     *
     * @return the count
     */
    long getFailedRequests();

    /**
     * Requests answered with an error, by the status they were answered with.
     *
     * @return each status met and its count, in the order of the statuses
     */
    SortedMap<Integer, Long> getFailuresByStatus();

    /**
     * Calls into native code waiting for their answer now.
     *
     * @return the count
     */
    long getCallsInFlight();

    /**
     * Calls into native code that returned a result.
     *
     * @return the count
     */
    long getCallsCompleted();

    /**
     * Calls into native code whose timeout passed first (status 29).
     *
     * @return the count
     */
    long getCallsTimedOut();

    /**
     * Calls into native code that failed otherwise: an error of the native side, or the
     * connection ending first.
     *
     * @return the count
     */
    long getCallsFailed();

    /**
     * Bytes read from the peer.
     *
     * @return the count
     */
    long getBytesIn();

    /**
     * Bytes written to the peer.
     *
     * @return the count
     */
    long getBytesOut();

    /**
     * The time that half the requests served took at most.
     *
     * @return nanoseconds, 0 before the first
     */
    long getRequestNanosP50();

    /**
     * The time that 99 in 100 requests served took at most.
     *
     * @return nanoseconds, 0 before the first
     */
    long getRequestNanosP99();

    /**
     * The longest time a request took.
     *
     * @return nanoseconds, 0 before the first
     */
    long getRequestNanosMax();

    /**
     * The time that half the calls into native code took at most.
     *
     * @return nanoseconds, 0 before the first
     */
    long getCallNanosP50();

    /**
     * The time that 99 in 100 calls into native code took at most.
     *
     * @return nanoseconds, 0 before the first
     */
    long getCallNanosP99();

    /**
     * The longest time a call into native code took.
     *
     * @return nanoseconds, 0 before the first
     */
    long getCallNanosMax();
}
