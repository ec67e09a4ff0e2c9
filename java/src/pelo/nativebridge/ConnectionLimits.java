// How many connections the server serves at once, in all and per user, and the refusal past either limit.
package pelo.nativebridge;

import java.util.HashMap;
import java.util.Map;

/**
 * Counts the connections that peers made of their own, per user, against the server's limits;
 * launched programs are not counted.
 */
final class ConnectionLimits {
    private final int maxConnections;
    private final int maxConnectionsPerUser;
    /** Open connections by user; guarded by itself. */
    private final Map<String, Integer> perUser = new HashMap<>();

    ConnectionLimits(int maxConnections, int maxConnectionsPerUser) {
        this.maxConnections = maxConnections;
        this.maxConnectionsPerUser = maxConnectionsPerUser;
    }

    /**
     * Counts a new connection of the user against the limits; null when it may be served, else
     * why not.
     */
    String admit(String user) {
        synchronized (perUser) {
            int all = perUser.values().stream().mapToInt(Integer::intValue).sum();
            if (all >= maxConnections) {
                Acceptor.logQuietly(
                        "refusing connections: {0}", "the limit of " + maxConnections + " connections is reached");
                return "The Native Bridge server has no room for another connection: " + maxConnections
                        + " connections are open, its limit";
            }
            int mine = perUser.getOrDefault(user, 0);
            if (mine >= maxConnectionsPerUser) {
                Acceptor.logQuietly(
                        "refusing connections: {0}",
                        "user " + user + " has reached the limit of " + maxConnectionsPerUser
                                + " connections per user");
                return "The Native Bridge server has no room for another connection: user " + user + " has "
                        + maxConnectionsPerUser + " connections open, the limit per user";
            }
            perUser.put(user, mine + 1);
            return null;
        }
    }

    /** A counted connection of the user has ended. */
    void leave(String user) {
        synchronized (perUser) {
            perUser.computeIfPresent(user, (u, count) -> count > 1 ? count - 1 : null);
        }
    }
}
