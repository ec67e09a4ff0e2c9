/**
 * The figures of the server and of each connection behind their MBeans, and the flight-recorder
 * events. Not exported: the server's own.
 */
package pelo.nativebridge.monitor;
