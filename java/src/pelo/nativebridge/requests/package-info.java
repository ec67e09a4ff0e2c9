/**
 * Serving native requests by family, the connection's table of object names, the server's tables
 * of types and members, the access rules, and the rule of serving a request on the reading
 * thread. Not exported: the server's own.
 */
package pelo.nativebridge.requests;
