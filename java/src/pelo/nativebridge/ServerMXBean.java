// The figures of one server that JMX tools show: its connections, its workers and the objects it holds.
package pelo.nativebridge;

/**
 * A server's figures, registered on the platform MBean server as
 * {@code pelo.nativebridge:type=Server,name="<socket path>"} while the server runs (see
 * {@link NativeBridgeServer.Builder#monitoring(boolean)}). Counts run from the server's start;
 * every figure is read when asked, so a tool polling it sees the server as it is now.
 */
public interface ServerMXBean {
    /**
     * The socket the server listens on, or would listen on when only launching programs.
     *
     * @return the socket path
     */
    String getSocketPath();

    /**
     * Connections open now.
     *
     * @return the count
     */
    int getConnectionsOpen();

    /**
     * Connections served since the start, accepted on the socket or made by launching a program.
     *
     * @return the count
     */
    long getConnectionsAccepted();

    /**
     * Peers turned away: of another user, or met while the process had no descriptor to spare.
     *
     * @return the count
     */
    long getConnectionsRefused();

    /**
     * Connections that ended because the peer closed its end, between packets or inside one.
     *
     * @return the count
     */
    long getConnectionsEndedAtEndOfStream();

    /**
     * Connections ended on input the server could not follow (an unknown code or packet type, a
     * malformed text).
     *
     * @return the count
     */
    long getConnectionsEndedOnBadInput();

    /**
     * Connections ended for asking more than their limits allow: too many requests waiting for
     * their workers, or no thread to be had for them.
     *
     * @return the count
     */
    long getConnectionsEndedOverloaded();

    /**
     * Connections that the Java side closed: {@link NativeConnection#close()} or the server's own close.
     *
     * @return the count
     */
    long getConnectionsClosedByServer();

    /**
     * Connections ended because a write to the peer failed.
     *
     * @return the count
     */
    long getConnectionsEndedOnWriteFailure();

    /**
     * Connections ended because reading failed, or on a failure inside the server.
     *
     * @return the count
     */
    long getConnectionsEndedOtherwise();

    /**
     * Worker threads serving a request now (method calls and instantiation).
     *
     * @return the count
     */
    int getWorkersBusy();

    /**
     * Worker threads waiting for a request, kept for a while before they end.
     *
     * @return the count
     */
    int getWorkersIdle();

    /**
     * Requests waiting for a worker, every one of them busy.
     *
     * @return the count
     */
    int getWorkersQueued();

    /**
     * Objects in the tables of every open connection (published objects not counted).
     *
     * @return the count
     */
    long getObjects();
}
