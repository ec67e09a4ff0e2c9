/**
 * The Native Bridge server and what it hands out: {@link pelo.nativebridge.NativeBridgeServer},
 * the connections of native processes, the programs it launches, and the statuses of failed
 * native calls.
 */
package pelo.nativebridge;
