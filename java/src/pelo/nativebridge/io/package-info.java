/**
 * Threads and sockets: the worker pool, selectors of a thread's own, the socket directory's
 * safety and the answers to refused peers. Not exported: the server's own.
 */
package pelo.nativebridge.io;
