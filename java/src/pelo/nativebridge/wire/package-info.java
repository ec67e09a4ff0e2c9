/**
 * The server's side of the wire: packets read and built, the request codes and the Java types
 * that request families run through. Not exported: the server's own.
 */
package pelo.nativebridge.wire;
