/**
 * Where the launcher is found, and the copy the jar carries. Not exported: the server's own.
 */
package pelo.nativebridge.launch;
